// The vantrell program run as users run it, on clips made by ffmpeg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/memory_clip.h"
#include "script/script_parser.h"
#include "tests/support/one_cpu.h"
#include "tool_test_support.h"

namespace vantrell {
namespace {

using testing::expectOneErrorLine;
using testing::runFfmpeg;
using testing::runShell;
using testing::runVantrell;
using testing::ScratchDir;
using testing::shellQuote;
using testing::vantrellOutput;

// Runs the built program as a child process on clips that ffmpeg makes in a scratch folder, then
// holds its output bytes, exit status and standard error against ffmpeg's own decode, another run
// of the program, or the filters applied in process. The fixture's helpers make the inputs,
// runVantrell or runShell does the run, and decodeWithFfmpeg or readFile brings the result back
// for comparing. GoogleTest builds a new fixture for each test, so tests share no ScratchDir
// object and need no order among themselves. Within a test, ASSERT guards what later lines index
// or rely on, and EXPECT lets the remaining checks still report.
class Program : public ::testing::Test {
 protected:
  // A clip made by ffmpeg from its test pattern.
  std::string make(const std::string& name, const std::string& options) {
    const std::string path = scratch.path(name);
    // EXPECT and not ASSERT, because the fatal macros return without a value and cannot stand in a
    // function that returns a string. A failed ffmpeg is reported under the clip's name and the
    // test goes on with the path.
    EXPECT_TRUE(runFfmpeg(options + " " + shellQuote(path), scratch)) << name;
    return path;
  }
  // Builds on make() with a fixed rate of 10 frames a second. The size is that of the generated
  // picture; extra comes after the input and so holds output options, and a scale filter in it
  // makes the file's frames another size than the one asked for here.
  std::string testPattern(const std::string& name, const std::string& size, int frames,
                          const std::string& extra = "-pix_fmt yuv420p") {
    return make(name, "-f lavfi -i testsrc2=size=" + size + ":rate=10 -frames:v " +
                          std::to_string(frames) + " " + extra);
  }

  // Gives the same path for the same name within a test, which lets a name written by one step be
  // read by the next, and lets the cases of a loop overwrite each other's output.
  ScratchDir scratch;
};

// A key taken from the clip itself, so that both filters change something.
std::string scriptKeyedOn(const host::PlaneData& f, int width, int height) {
  // Chroma planes of 4:2:0 round up at odd widths, so cw is (33 + 1) / 2 = 17 for a width of 33.
  // With 33x17, x is 11 and y is 8: luma is read at 8 * 33 + 11 = 275 and chroma at 4 * 17 + 5 =
  // 73. Rounding down would read the wrong chroma sample in each row after the first.
  const int x = width / 3, y = height / 2, cw = (width + 1) / 2;
  const int ky = f.y[y * width + x], ku = f.u[(y / 2) * cw + x / 2], kv = f.v[(y / 2) * cw + x / 2];
  const std::string key =
      std::to_string(ky) + ", " + std::to_string(ku) + ", " + std::to_string(kv);
  // Chained with one key, so Vantrell works on frames Osmerin has already changed, and an error in
  // either filter or in their order shows in the final bytes.
  return "Osmerin(" + key + ", 40, 30).Vantrell(" + key + ", 30, 20)";
}

TEST_F(Program, OutputEqualsTheFiltersAppliedInProcess) {
  // size is what ffmpeg generates; width and height are what the file holds once extra is applied.
  // They differ for odd.y4m, scaled from 66x50 to 33x17.
  struct Case {
    const char* file;
    const char* size;
    int width, height;
    const char* extra;
  };
  // The mpeg4 case loses detail in encoding, which does no harm here: both sides of the comparison
  // start from the decoded file, not from the generated pattern.
  const Case cases[] = {
      {"a.y4m", "64x48", 64, 48, "-pix_fmt yuv420p"},
      {"b.mkv", "64x48", 64, 48, "-pix_fmt yuv420p -c:v ffv1"},
      {"c.mp4", "64x48", 64, 48, "-pix_fmt yuv420p -c:v mpeg4 -q:v 3"},
      {"odd.y4m", "66x50", 33, 17, "-vf scale=33:17 -pix_fmt yuv420p"},
  };
  // Declared outside the loop so that the plugin is loaded once, and so that the clips built with
  // it in each turn are released before it is destroyed.
  host::HostEnvironment env;
  env.LoadPlugin(VANTRELL_PLUGIN_PATH);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string input = testPattern(c.file, c.size, 5, c.extra);
    // ffmpeg's decode of the input is the common ground: the key is picked from it and the
    // in-process filters run on it, while the program has to decode the same file by itself.
    const std::vector<host::PlaneData> source =
        testing::decodeWithFfmpeg(input, c.width, c.height, scratch);
    // Must stop the test on a wrong count, since source[0] is read next and the in-process clip
    // below is declared with 5 frames.
    ASSERT_EQ(source.size(), 5u);
    const std::string script = scriptKeyedOn(source[0], c.width, c.height);

    const std::string out = scratch.path(std::string(c.file) + ".out.y4m");
    const testing::RunResult r = runVantrell({"-i", input, "-o", out, script}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    // A good run has to be silent as well as successful; a stray warning fails here.
    EXPECT_EQ(r.err, "");
    const std::vector<host::PlaneData> got =
        testing::decodeWithFfmpeg(out, c.width, c.height, scratch);

    // The clip's 5 frames at 10/1 repeat what testPattern made. The lambda captures its own copy
    // of the frames, so it does not depend on how long the local vector lives.
    const PClip clip =
        new host::MemoryClip(host::makeVideoInfo(VideoInfo::CS_I420, c.width, c.height, 5, 10, 1),
                             [source](int n) { return source[n]; });
    // Goes through the same script text as the program's command line, so the two runs cannot
    // differ by their arguments.
    const PClip filtered = script::applyScript(env, clip, script::parseScript(script));
    const std::vector<host::PlaneData> want = testing::pullAll(filtered, &env);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(testing::joined(got) == testing::joined(want));
    // Equal outputs prove little if the mask is uniform. Frame 0 is the one the key came from, so
    // it must hold both 255 and 0 in luma; either one missing means the filters were hardly
    // exercised.
    EXPECT_NE(std::count(want[0].y.begin(), want[0].y.end(), 255), 0) << "nothing keyed";
    EXPECT_NE(std::count(want[0].y.begin(), want[0].y.end(), 0), 0) << "everything keyed";
  }
}

TEST_F(Program, PipesThroughFfmpegBothWays) {
  const std::string input = testPattern("in.mkv", "64x48", 6, "-pix_fmt yuv420p -c:v ffv1");
  // The $ makes quoting necessary in the pipeline below: unquoted, the shell would replace $0 in
  // $00B140 with its own name before the program saw the script.
  const std::string script = "RGBOsmerin($00B140, 30, 20).Vantrell(81, 90, 240, 60, 40)";
  const std::string viaFile = scratch.path("file.y4m");
  ASSERT_EQ(runVantrell({"-i", input, "-o", viaFile, script}, scratch).status, 0);
  const std::string viaPipe = scratch.path("pipe.y4m");
  // Both ffmpeg processes name the yuv4mpegpipe format, as a pipe has no file name to tell it by.
  // -nostdin turns off ffmpeg's keyboard commands but leaves "-i -" reading the stream.
  const testing::RunResult r =
      runShell(shellQuote(FFMPEG_PROGRAM) + " -nostdin -v error -i " + shellQuote(input) +
                   " -f yuv4mpegpipe - | " + shellQuote(VANTRELL_PROGRAM) + " -i - -o - " +
                   shellQuote(script) + " | " + shellQuote(FFMPEG_PROGRAM) +
                   " -nostdin -v error -y -f yuv4mpegpipe -i - " + shellQuote(viaPipe),
               scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  // Frames are compared, not the files: pipe.y4m was written by the last ffmpeg with a header of
  // its own, whereas file.y4m carries the program's.
  EXPECT_EQ(testing::joined(testing::decodeWithFfmpeg(viaPipe, 64, 48, scratch)),
            testing::joined(testing::decodeWithFfmpeg(viaFile, 64, 48, scratch)));
}

TEST_F(Program, ThreadCountDoesNotChangeTheOutput) {
  const std::string clip = testPattern("t.mkv", "96x64", 24, "-pix_fmt yuv420p -c:v ffv1");
  struct Case {
    std::vector<std::string> input;
    const char* script;
  };
  // The first case gives no -i and so runs on the clip the program falls back to, with --end 15
  // holding it to 16 frames. The second reads 24 frames from a file, so decoding is covered as
  // well as filtering.
  const Case cases[] = {
      {{"--end", "15"}, "Osmerin(111, 107, 73, 20, 10).Vantrell(111, 107, 73, 1, 1)"},
      {{"-i", clip}, "Osmerin(128, 128, 128, 60, 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::vector<uint8_t>> outputs;
    for (const char* threads : {"1", "8"}) {
      const std::string out = scratch.path(std::string("threads") + threads + ".y4m");
      std::vector<std::string> args = c.input;
      // The thread count and output path are added after the case's own input options, so the two
      // runs of a case differ in nothing else.
      args.insert(args.end(), {"--threads", threads, "-o", out, c.script});
      const testing::RunResult r = runVantrell(args, scratch);
      ASSERT_EQ(r.status, 0) << r.err;
      outputs.push_back(testing::readFile(out));
    }
    // Keeps two empty or header-only files from passing as equal. The bound is loose: 24 frames of
    // 96x64 in 4:2:0 take 24 * 9216 = 221184 bytes, well over 16000.
    EXPECT_GT(outputs[0].size(), 16u * 1000);
    // Whole files are compared, header included, so frames written out of order by several threads
    // would show.
    EXPECT_TRUE(outputs[0] == outputs[1]);
  }
}

// The program reads YUV4MPEG2 itself and everything else through FFmpeg: the
// same video as Y4M (a file, a redirected file, a pipe) and as lossless FFV1
// in Matroska gives the same output bytes, header included, at any thread
// count.
// Runs over ranges and pictures of a long-GOP file reach their frames by
// seeking; each is the frame a run over the whole clip gives.
TEST_F(Program, RangesAndPicturesOfALongGopClipAreTheFramesOfAWholeRun) {
  const std::string script = "Osmerin(111, 107, 73, 20, 10)";
  // A key frame comes at most 30 frames after the last, and B-frames make decoding order differ
  // from display order, so a wanted frame usually depends on others before and after it. One
  // encoder thread keeps the clip the same from run to run.
  const std::string clip =
      testPattern("long.mkv", "64x48", 120,
                  "-pix_fmt yuv420p -c:v libx264 -threads 1 -x264-params keyint=30:bframes=3");
  const std::string all = scratch.path("all.y4m");
  ASSERT_EQ(runVantrell({"-i", clip, "--no-header", "-o", all, script}, scratch).status, 0);
  const std::vector<uint8_t> whole = testing::readFile(all);
  // One frame as written: the 6 bytes of "FRAME\n" and 4608 of 4:2:0 samples, 4614 in all. With
  // --no-header nothing precedes the first, so frame n starts at n * 4614.
  const size_t record = 6 + 64 * 48 * 3 / 2;
  ASSERT_EQ(whole.size(), 120 * record);
  const std::string part = scratch.path("part.y4m");
  // The ranges cover a start far into the clip, one that straddles the first 30 frames, the very
  // beginning, and a single frame at the very end.
  for (const auto& [start, end] : {std::pair{95, 100}, {29, 31}, {0, 2}, {119, 119}}) {
    SCOPED_TRACE(std::to_string(start) + " to " + std::to_string(end));
    ASSERT_EQ(runVantrell({"-i", clip, "--start", std::to_string(start), "--end",
                           std::to_string(end), "--no-header", "-o", part, script},
                          scratch)
                  .status,
              0);
    const std::vector<uint8_t> got = testing::readFile(part);
    // --end is inclusive: 95 to 100 is 6 records, and 119 to 119 is one.
    ASSERT_EQ(got.size(), (end - start + 1) * record);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + start * record));
  }
  // Pictures alone, in any order, against the same pictures of a whole run.
  const std::vector<std::string> frames = {"110", "3", "61"};
  // Two runs ask for the same pictures. The one with -o has to go through the whole clip, while
  // the other needs no more than the three frames, listed out of order on purpose of the check.
  std::vector<std::string> withOutput = {"-i", clip, "-o", all, script},
                           alone = {"-i", clip, script};
  for (const std::string& n : frames) {
    withOutput.insert(withOutput.end(), {"--png", n + ":" + scratch.path("w" + n + ".png")});
    alone.insert(alone.end(), {"--png", n + ":" + scratch.path("p" + n + ".png")});
  }
  // Overwrites all.y4m, this time with a header. That is harmless because the earlier content is
  // already held in whole.
  ASSERT_EQ(runVantrell(withOutput, scratch).status, 0);
  ASSERT_EQ(runVantrell(alone, scratch).status, 0);
  for (const std::string& n : frames) {
    const std::vector<uint8_t> want = testing::readFile(scratch.path("w" + n + ".png"));
    // Without this, two empty results would compare equal and the picture check would pass on
    // nothing.
    ASSERT_FALSE(want.empty()) << n;
    EXPECT_TRUE(testing::readFile(scratch.path("p" + n + ".png")) == want) << n;
  }
}

// Two recordings joined end to end: the demuxer marks a packet at the join
// as possibly corrupt, yet it decodes as ffmpeg decodes it. The run goes on,
// says so once, at the frame (each recording's frames are known by their
// timestamps), and gives ffmpeg's frames.
TEST_F(Program, AJoinOfTwoRecordingsIsDecodedOnWithOneWarning) {
  const std::string x264 = "-pix_fmt yuv420p -c:v libx264 -threads 1 -x264-params keyint=24";
  const std::string a = testPattern("a.ts", "64x48", 48, x264);
  // Uses make() directly because testPattern always draws testsrc2; a different picture source
  // makes the two halves of the joined file distinguishable.
  const std::string b =
      make("b.ts", "-f lavfi -i mandelbrot=size=64x48:rate=10 -frames:v 40 " + x264);
  const std::string joined = scratch.path("joined.ts");
  // Plain cat is enough to join them: a transport stream is a run of self-contained 188-byte
  // packets with no index or file-wide header to mend.
  ASSERT_EQ(
      runShell("cat " + shellQuote(a) + " " + shellQuote(b) + " > " + shellQuote(joined), scratch)
          .status,
      0);
  const std::string out = scratch.path("out.y4m");
  // A tolerance of 0 matches nothing: the result is the source.
  const testing::RunResult run =
      runVantrell({"-i", joined, "-o", out, "Osmerin(0, 0, 0, 0, 0)"}, scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  // One newline means one line of warning for the whole run, even though the decoder meets the
  // join while many frames are in flight. The two searches that follow look at its wording on
  // either side of the frame number, which is left open.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("joined.ts' may be damaged at frame"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("as possibly corrupt; decoding on"), std::string::npos) << run.err;
  const std::vector<host::PlaneData> want = testing::decodeWithFfmpeg(joined, 64, 48, scratch);
  // 48 frames of the first recording and 40 of the second. It confirms that ffmpeg itself drops
  // nothing at the join before its frames are taken as the reference.
  ASSERT_EQ(want.size(), 88u);
  EXPECT_TRUE(testing::joined(testing::decodeWithFfmpeg(out, 64, 48, scratch)) ==
              testing::joined(want));
}

// A TS replaced in place by another of its size, its modification time put
// back (cp over it, then touch -r): the index kept of the first file is not
// the second's, and every frame of the second comes out.
TEST_F(Program, AFileReplacedInPlaceIsIndexedAgain) {
  const std::string x264 = "-pix_fmt yuv420p -c:v libx264 -threads 1 -x264-params keyint=20";
  const std::vector<uint8_t> second =
      testing::readFile(testPattern("second.ts", "64x48", 200, x264));
  // Half as many frames as the second file, and of another picture, so an index carried over from
  // this file would describe the wrong frames. The size check below makes sure it really is the
  // smaller one.
  std::vector<uint8_t> first = testing::readFile(
      make("first.ts", "-f lavfi -i mandelbrot=size=64x48:rate=10 -frames:v 100 " + x264));
  ASSERT_LT(first.size(), second.size());
  // Padding is added in whole packets of 188 bytes. With any other remainder the loop would
  // overshoot and the sizes would never meet.
  ASSERT_EQ((second.size() - first.size()) % 188, 0u);
  // Null packets, which demuxers pass over, make the sizes equal.
  while (first.size() < second.size()) {
    // Four header bytes and 184 bytes of filler make exactly one packet of 188, so the stream
    // stays aligned after each turn.
    const uint8_t head[] = {0x47, 0x1f, 0xff, 0x10};
    first.insert(first.end(), head, head + 4);
    first.insert(first.end(), 184, 0xff);
  }
  const std::string clip = scratch.path("clip.ts");
  testing::writeFile(clip, first);
  // Pointing XDG_CACHE_HOME into the scratch folder keeps the user's own cache out of the test and
  // lets the entries be counted.
  const std::string cache = scratch.path("cache");
  // Both runs go through this one command, so they share the cache folder and the input path; the
  // output file is the sole difference.
  const auto run = [&](const std::string& out) {
    return runShell("XDG_CACHE_HOME=" + shellQuote(cache) + " " + shellQuote(VANTRELL_PROGRAM) +
                        " -i " + shellQuote(clip) + " -o " + shellQuote(out) +
                        " 'Osmerin(0, 0, 0, 0, 0)' </dev/null",
                    scratch);
  };
  const testing::RunResult before = run(scratch.path("before.y4m"));
  ASSERT_EQ(before.status, 0) << before.err;
  // Shows that the first run did keep an index. Had it kept none, the second run would succeed
  // without meeting the situation under test.
  ASSERT_EQ(testing::folderEntries(cache + "/vantrell").size(), 1u);

  struct stat was, now;
  // Taken after the first run and before the rewrite, to supply the modification time that is put
  // back and the values compared below.
  ASSERT_EQ(::stat(clip.c_str(), &was), 0);
  // A change in the same tick of the kernel's clock would leave the change
  // time as it was.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  testing::writeFile(clip, second);
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time, restored to the nanosecond.
  const timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
  ASSERT_EQ(::stat(clip.c_str(), &now), 0);
  // Same inode, size and modification time: these checks establish that the usual signs of a
  // changed file are gone. The change time remains, as the kernel sets it itself and utimensat
  // cannot put it back.
  ASSERT_EQ(now.st_ino, was.st_ino);
  ASSERT_EQ(now.st_size, was.st_size);
  ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
  ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);

  const std::string out = scratch.path("after.y4m");
  const testing::RunResult after = run(out);
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.err, "");
  const std::vector<host::PlaneData> want = testing::decodeWithFfmpeg(clip, 64, 48, scratch);
  // Twice the 100 frames of the first file, so output made from the old index could not match by
  // count alone.
  ASSERT_EQ(want.size(), 200u);
  EXPECT_TRUE(testing::joined(testing::decodeWithFfmpeg(out, 64, 48, scratch)) ==
              testing::joined(want));
}

TEST_F(Program, Y4mInputGivesWhatTheSameVideoGivesThroughFfmpeg) {
  // make holds the ffmpeg output options for the Y4M file. frameParameters asks for that file to
  // be rewritten with parameters on its frame lines, which a reader cannot skip by assuming a
  // fixed 6-byte marker.
  struct Case {
    const char* name;
    int width, height;
    const char* make;
    bool frameParameters;
  };
  // Odd sizes test the rounding of chroma planes, the three chroma locations and the full range
  // test what the header must carry over, and the frame parameters are tried at two sizes.
  const Case cases[] = {
      {"odd", 33, 17, "-vf scale=33:17 -pix_fmt yuv420p", false},
      {"params", 34, 18, "-vf scale=34:18 -pix_fmt yuv420p", true},
      {"jpeg", 64, 48, "-pix_fmt yuv420p -chroma_sample_location center", false},
      {"mpeg2", 64, 48, "-pix_fmt yuv420p -chroma_sample_location left", true},
      {"paldv", 64, 48, "-pix_fmt yuv420p -chroma_sample_location topleft", false},
      {"full", 64, 48, "-vf scale=out_range=full -pix_fmt yuvj420p -strict -1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string y4m = testPattern(std::string(c.name) + ".y4m", "64x48", 9, c.make);
    if (c.frameParameters) {
      const std::vector<uint8_t> plain = testing::readFile(y4m);
      const std::vector<uint8_t> params = testing::withFrameParameters(plain);
      // The rewritten file must be longer, or nothing was added and the case would repeat the
      // plain one.
      ASSERT_GT(params.size(), plain.size());
      // A fatal failure inside a helper returns from that helper alone; the macro makes it end
      // this test too, before a half-written clip is used.
      ASSERT_NO_FATAL_FAILURE(testing::writeFile(y4m, params));
    }
    // Made from the Y4M file itself, after any rewriting, and with a lossless codec, so both files
    // hold the same samples and any difference lies in how the program reads them.
    const std::string mkv =
        make(std::string(c.name) + ".mkv", "-i " + shellQuote(y4m) + " -c:v ffv1");
    const std::string script = scriptKeyedOn(
        testing::decodeWithFfmpeg(mkv, c.width, c.height, scratch)[0], c.width, c.height);
    std::vector<uint8_t> want;
    for (const char* threads : {"1", "5"}) {
      const std::string viaFfmpeg = scratch.path("ffmpeg.y4m");
      ASSERT_EQ(
          runVantrell({"--threads", threads, "-i", mkv, "-o", viaFfmpeg, script}, scratch).status,
          0);
      // The run through FFmpeg with 1 thread becomes the reference for the whole case. The run
      // with 5 threads and the six runs on the Y4M input are compared with those same bytes.
      if (want.empty()) want = testing::readFile(viaFfmpeg);
      EXPECT_TRUE(testing::readFile(viaFfmpeg) == want) << threads << " threads";
      // The prefix tells how the file is handed over: none for a path given to -i, "<" for a
      // redirected file, "|" for a pipe.
      for (const std::string& input : {y4m, "<" + y4m, "|" + y4m}) {
        SCOPED_TRACE(input.substr(0, 1) + " " + threads + " threads");
        const bool standardInput = input[0] == '<' || input[0] == '|';
        const std::string out = scratch.path("own.y4m");
        // For the two standard-input forms -i is "-". The "<" is stripped because a bare path
        // already means redirection to runVantrell, while the "|" is kept to ask for a pipe.
        const testing::RunResult r = runVantrell(
            {"--threads", threads, "-i", standardInput ? "-" : input, "-o", out, script}, scratch,
            "/dev/null", input[0] == '<' ? input.substr(1) : input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(testing::readFile(out) == want);
      }
    }
    // Counts luma alone for 9 frames, for instance 9 * 33 * 17 = 5049 bytes for the smallest case,
    // which a file of header and no frames cannot reach.
    EXPECT_GT(want.size(), 9u * c.width * c.height);
  }
}

TEST_F(Program, StartAndEndChooseFrames) {
  const std::string script = "Osmerin(111, 107, 73, 20, 10)";
  const std::string all = scratch.path("all.y4m"), some = scratch.path("some.y4m");
  ASSERT_EQ(runVantrell({"--end", "7", "-o", all, script}, scratch).status, 0);
  // Frames 3, 4 and 5, since both ends are included; they lie inside the 0 to 7 of the run before.
  ASSERT_EQ(runVantrell({"--start", "3", "--end", "5", "-o", some, script}, scratch).status, 0);
  const std::vector<uint8_t> a = testing::joined(testing::decodeWithFfmpeg(all, 640, 360, scratch));
  const std::vector<uint8_t> b =
      testing::joined(testing::decodeWithFfmpeg(some, 640, 360, scratch));
  const size_t frame = 640 * 360 * 3 / 2;
  ASSERT_EQ(a.size(), 8 * frame);
  ASSERT_EQ(b.size(), 3 * frame);
  // The short run must begin with frame 3 of the long one, hence the offset of 3 * 345600 bytes.
  // An off-by-one in --start would line up the wrong frames.
  EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin() + 3 * frame));
}

TEST_F(Program, ProgressTellsFramesTotalAndRate) {
  const testing::RunResult r =
      runVantrell({"--progress", "--end", "9", "Vantrell(1, 2, 3, 4, 5)"}, scratch);
  // --end 9 gives frames 0 to 9, so the total told is 10 and the last report has to reach 10/10.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("frame 10/10, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" fps, "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(runVantrell({"--end", "9", "Vantrell(1, 2, 3, 4, 5)"}, scratch).err, "")
      << "progress is off when standard error is not a terminal";
}

// One failing command line with what it must produce. In the table, status 2 goes with options,
// scripts and frame numbers that cannot be met, and status 1 with files, streams and plug-ins that
// cannot be used.
struct ErrorCase {
  const char* name;
  // "<name" and "<|name" may stand in the list too: they are taken out of the arguments and feed
  // the file to standard input, redirected or through a pipe.
  std::vector<std::string> args;  // "@name" is a file in the scratch folder
  int status;
  // A part of the line, not the whole of it; paths of the scratch folder change between runs, so
  // messages that begin with one are matched from the file name on.
  const char* message;
};

TEST_F(Program, BadScriptsAndInputsEndInOneLine) {
  // Three frames, numbered 0 to 2, so frame 3 in the cases below is the first one past the end.
  testPattern("good.y4m", "32x16", 3);
  testPattern("rgb.png", "32x16", 1, "-pix_fmt rgb24");
  testPattern("palette.png", "32x16", 1, "-pix_fmt pal8");
  testPattern("yuv411.mkv", "32x16", 2, "-pix_fmt yuv411p -c:v ffv1");
  // Larger than FFmpeg reads ahead of a pipe, so that the index at its end
  // is out of reach there.
  testPattern("index-last.mp4", "320x240", 40, "-pix_fmt yuv420p -c:v libx264 -qp 0");
  std::vector<uint8_t> good = testing::readFile(scratch.path("good.y4m"));
  // Writes head followed by the first keep bytes of the good clip, never more than it has. With
  // the default of 0 the file is head alone.
  auto write = [&](const std::string& name, const std::string& head, size_t keep = 0) {
    std::string data = head;
    data.append(good.begin(), good.begin() + std::min(keep, good.size()));
    testing::writeFile(scratch.path(name), data);
  };
  // A frame of 32x16 takes 6 + 768 bytes, so losing 100 cuts into the last one: frames 0 and 1
  // stay whole and frame 2 is incomplete.
  write("truncated.y4m", "", good.size() - 100);
  // 20 bytes end inside the header line, before its newline.
  write("cut-header.y4m", "", 20);
  // A frame of this size would take 30,000,000,000 bytes, beyond what 32 bits can count. The next
  // one takes 384,000,000, which 32 bits can hold, so it must be refused by the program's own
  // limit on size.
  write("huge.y4m", "YUV4MPEG2 W200000 H100000 F25:1 Ip A1:1 C420jpeg\nFRAME\nxyz");
  write("big.y4m", "YUV4MPEG2 W16000 H16000 F25:1 Ip A1:1 C420jpeg\nFRAME\nxyz");
  write("zero.y4m", "YUV4MPEG2 W0 H16 F25:1 Ip A1:1 C420jpeg\nFRAME\n");
  write("empty.y4m", "");
  write("garbage.mp4", std::string(3000, '\x5a'));
  // FFmpeg's tty demuxer takes any .txt for ANSI art and gives it a palette.
  std::string prose;
  while (prose.size() < 20000) prose += "A line of a readme, as a user may give one by mistake.\n";
  write("readme.txt", prose);
  // A complete header with nothing after it, which is a different error from a header cut short.
  write("frameless.y4m", "YUV4MPEG2 W32 H16 F25:1 Ip A1:1 C420jpeg\n");

  // A valid script, so that in the cases using it the error can come from nothing but the other
  // arguments.
  const std::string snap = "Osmerin(81, 90, 240, 20, 10)";
  const ErrorCase cases[] = {
      {"syntax",
       {"Osmerin(81, 90 240)"},
       2,
       "script column 16: expected ',' or ')' in the arguments of Osmerin, found '2'"},
      {"unknown name",
       {"Osmerin(1,2,3,4,5).Blur(3)"},
       2,
       "script column 20: unknown function \"Blur\"; known: Vantrell, Osmerin, RGBOsmerin"},
      {"argument count",
       {"RGBOsmerin($00FF00)"},
       2,
       "script column 1: RGBOsmerin(clip, int, int, int) takes 3 arguments after the clip, got 1 "
       "(signature \"ciii\")"},
      {"out of range",
       {"Vantrell(4294967296, 1, 2, 3, 4)"},
       2,
       "script column 10: integer \"4294967296\" is out of the 32-bit range"},
      {"no script", {"-i", "@good.y4m"}, 2, "no SCRIPT given"},
      {"bad option", {"--frobnicate", snap}, 2, "unknown option \"--frobnicate\""},
      {"abbreviated option", {"--thr", "2", snap}, 2, "unknown option \"--thr\""},
      {"bad short option", {"-x", snap}, 2, "unknown option \"-x\""},
      {"missing value", {snap, "--start"}, 2, "--start needs a value"},
      {"bad threads", {"--threads", "0", snap}, 2, "--threads needs a whole number from 1 to 256"},
      {"bad range", {"--start", "5", "--end", "2", snap}, 2, "--end 2 is before --start 5"},
      {"png syntax", {"--png", "frame.png", snap}, 2, "--png needs N:FILE"},
      {"start past end",
       {"-i", "@good.y4m", "--start", "3", snap},
       2,
       "--start 3 is past the end of the clip (3 frames, 0 to 2)"},
      {"end past end",
       {"-i", "@good.y4m", "--end", "1000", "-o", "@out.y4m", snap},
       2,
       "--end 1000 is past the end of the clip (3 frames, 0 to 2)"},
      {"png past end", {"--png", "100:x.png", snap}, 2, "--png frame 100 is past the end"},
      {"one png past end",
       {"-i", "@good.y4m", "--png", "1:@a.png", "--png", "500:@b.png", snap},
       2,
       "--png frame 500 is past the end of the clip (3 frames, 0 to 2)"},
      {"streamed start past end",
       {"-i", "-", "--start", "3", "-o", "@out.y4m", snap, "<|good.y4m"},
       2,
       "--start 3 is past the end of the clip"},
      {"streamed end past end",
       {"-i", "-", "--end", "1000", "-o", "@out.y4m", snap, "<|good.y4m"},
       2,
       "--end 1000 is past the end of the clip (3 frames)"},
      {"streamed png past end",
       {"-i", "-", "--png", "1:@a.png", "--png", "500:@b.png", snap, "<|good.y4m"},
       2,
       "--png frame 500 is past the end of the clip (3 frames)"},
      {"redirected start past end",
       {"-i", "-", "--start", "3", "-o", "@out.y4m", snap, "<good.y4m"},
       2,
       "--start 3 is past the end of the clip (3 frames, 0 to 2)"},
      {"redirected end past end",
       {"-i", "-", "--end", "1000", "-o", "@out.y4m", snap, "<good.y4m"},
       2,
       "--end 1000 is past the end of the clip (3 frames, 0 to 2)"},
      {"output is the input", {"-i", "@good.y4m", "-o", "@good.y4m", snap}, 2, "-o '"},
      {"two pngs to one file",
       {"--png", "1:" + scratch.path("a.png"), "--png", "2:" + scratch.dir() + "/./a.png", snap},
       2,
       "/a.png' names the file of --png '"},
      {"png to the output",
       {"-o", "@out.y4m", "--png", "1:" + scratch.path("sub/../out.y4m"), snap},
       2,
       "--png '"},
      {"info past the end",
       {"-i", "@good.y4m", "--info", "--end", "3"},
       2,
       "--end 3 is past the end of the clip (3 frames, 0 to 2)"},
      {"missing plug-in", {"--plugin", "@nothing.so", snap}, 1, "nothing.so"},
      {"missing file", {"-i", "@nothing.mp4", snap}, 1, "nothing.mp4': No such file or directory"},
      {"folder as input", {"-i", "@", snap}, 1, "cannot open"},
      {"empty file",
       {"-i", "@empty.y4m", snap},
       1,
       "it is not a video that FFmpeg can read, or its header is damaged"},
      {"garbage",
       {"-i", "@garbage.mp4", snap},
       1,
       "it is not a video that FFmpeg can read, or its header is damaged"},
      {"text file", {"-i", "@readme.txt", snap}, 1, "readme.txt': it is text, not a video"},
      {"cut header",
       {"-i", "@cut-header.y4m", snap},
       1,
       "cut-header.y4m': its YUV4MPEG2 header is truncated"},
      {"absurd size", {"-i", "@huge.y4m", snap}, 1, "huge.y4m"},
      {"too large",
       {"-i", "@big.y4m", "-o", "@out.y4m", snap},
       1,
       "big.y4m' has frames of 16000x16000, larger than this program takes"},
      {"zero size", {"-i", "@zero.y4m", snap}, 1, "zero.y4m"},
      {"no frames", {"-i", "@frameless.y4m", snap}, 1, "frameless.y4m' holds no video frames"},
      {"truncated",
       {"-i", "@truncated.y4m", "-o", "@out.y4m", snap},
       1,
       "truncated.y4m' is truncated: frame 2 is incomplete"},
      {"truncated stream",
       {"-i", "-", "-o", "@out.y4m", snap, "<|truncated.y4m"},
       1,
       "standard input is truncated: frame 2 is incomplete"},
      {"truncated redirected",
       {"-i", "-", "-o", "@out.y4m", snap, "<truncated.y4m"},
       1,
       "standard input is truncated: frame 2 is incomplete"},
      {"palette",
       {"-i", "@palette.png", "-o", "@out.y4m", snap},
       1,
       "palette.png' has pixel format pal8, which cannot be converted to 8-bit planar 4:2:0 as "
       "it is read; convert it first, e.g. ffmpeg -i IN -pix_fmt yuv420p OUT.y4m"},
      {"4:1:1", {"-i", "@yuv411.mkv", snap}, 1, "has pixel format yuv411p,"},
      {"MP4 index after the video, piped",
       {"-i", "-", "-o", "@out.y4m", snap, "<index-last.mp4"},
       1,
       "standard input is an MP4 or MOV file whose index (moov atom) comes after the video, "
       "which cannot be read from a pipe; give the file by path with -i FILE, or write it with "
       "the index first: ffmpeg -i IN -c copy -movflags +faststart OUT.mp4"},
      // Refused when the input opens, as every format the filters refuse.
      {"palette, pictures alone",
       {"-i", "@palette.png", "--png", "0:@out.png", snap},
       1,
       "has pixel format pal8,"},
      {"palette piped",
       {"-i", "-", "-o", "@out.y4m", snap, "<palette.png"},
       1,
       "has pixel format pal8,"},
      {"RGB to Y4M", {"-i", "@rgb.png", "-o", "@out.y4m", ""}, 2, "expected a function name"},
      {"missing folder", {"-o", "@missing/out.y4m", snap}, 1, "No such file or directory"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    std::string stdinPath = "/dev/null";
    for (const std::string& a : c.args) {
      // Has to be asked before the plain "<", or "<|good.y4m" would be taken for a redirected file
      // named "|good.y4m".
      if (a.rfind("<|", 0) == 0) {
        stdinPath = "|" + scratch.path(a.substr(2));
      } else if (a[0] == '<') {
        stdinPath = scratch.path(a.substr(1));
      } else {
        // "@" alone becomes the scratch folder itself, used as the folder given for input. The
        // empty script of one case passes through unchanged, since a[0] of an empty std::string is
        // the null character.
        args.push_back(a[0] == '@' ? scratch.path(a.substr(1)) : a);
      }
    }
    // Listed before the run and again after it: a refused run may leave neither its output nor a
    // temporary file. The inputs are already made, so they are in both lists.
    const auto before = scratch.entries();
    const testing::RunResult r = runVantrell(args, scratch, "/dev/null", stdinPath);
    EXPECT_EQ(r.status, c.status) << r.err;
    expectOneErrorLine(r.err, c.message);
    EXPECT_EQ(scratch.entries(), before) << "a failed run left a file behind";
  }
}

// What one damaged file must give. The lines are counted as well as searched for, so an empty list
// demands a silent run.
struct DamageCase {
  const char* file;
  int status;
  // False where only the count is ffmpeg's: FFV1's decoder reports none of
  // the damage and leaves what it cannot decode of a frame as its buffer
  // was, which ffmpeg's own buffers hold otherwise.
  bool sameBytes;
  // What standard error holds, one a line, each after "vantrell: '" and the
  // scratch folder.
  std::vector<std::string> lines;
  // Zero for a run that fails: that case ends once the output is seen to be absent, and its frames
  // are not looked at.
  int frames;  // written, each ffmpeg's frame
};

// Damage is found in the frames the decoder gives: where ffmpeg decodes
// on, so does the program, and says which frames the decoder concealed
// damage in; a file cut short is read up to its last whole frame; only a
// frame the decoder cannot give fails the run.
TEST_F(Program, DamagedAndCutShortFilesGiveFfmpegsFrames) {
  // ffmpeg's own decode of damaged frames differs from run to run on frame
  // threads: on one CPU it is the same each time.
  const testing::OneCpu one;
  // +faststart puts the index at the front, so cutting the end off takes away video and leaves the
  // index whole.
  testPattern("whole.mp4", "64x48", 20, "-pix_fmt yuv420p -c:v mpeg4 -movflags +faststart");
  testPattern("whole.mkv", "64x48", 20, "-pix_fmt yuv420p -c:v ffv1");
  // Cut, or with every 61st byte of the second half overwritten.
  auto damage = [&](const std::string& from, const std::string& cut, const std::string& bad) {
    std::vector<uint8_t> data = testing::readFile(scratch.path(from));
    // Written while data still holds the full file; the shortening below is for the cut copy
    // alone, so the two kinds of damage are not mixed.
    testing::writeFile(scratch.path(bad), testing::damaged(data));
    // Two thirds of 20 frames is a little over 13, in line with the 13 frames expected of both cut
    // files.
    data.resize(data.size() * 2 / 3);
    testing::writeFile(scratch.path(cut), data);
  };
  damage("whole.mp4", "cut.mp4", "bad.mp4");
  damage("whole.mkv", "cut.mkv", "bad.mkv");
  const DamageCase cases[] = {
      // ffmpeg gives a 13th frame, concealed from the part of it that is there.
      {"cut.mp4",
       0,
       true,
       {"cut.mp4' is cut short: frame 12 is incomplete", "cut.mp4' may be damaged at frame 12"},
       13},
      {"cut.mkv", 0, true, {}, 13},
      {"bad.mkv", 0, false, {}, 16},
      {"bad.mp4",
       1,
       true,
       {"bad.mp4' is damaged: frame 14 cannot be decoded",
        // and of the frames read ahead after 14, as many as came before the end
        "bad.mp4' may be damaged at frames 8-13"},
       0},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = scratch.path("out.y4m");
    // Each case writes the same out.y4m. One left by an earlier case would make the check for a
    // failed run's output fail wrongly, or be taken for this run's result.
    std::remove(out.c_str());
    const testing::RunResult r =
        runVantrell({"-i", scratch.path(c.file), "-o", out, "Osmerin(0, 0, 0, 0, 0)"}, scratch);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Each message ends in one newline, so this catches warnings beyond those expected as well as
    // missing ones.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(c.lines.size()))
        << r.err;
    for (const std::string& line : c.lines) {
      // The expected text starts with a file name, so passing the whole of it through scratch.path
      // puts the folder in front just as the program prints it.
      EXPECT_NE(r.err.find("vantrell: '" + scratch.path(line)), std::string::npos) << r.err;
    }
    if (c.status != 0) {
      EXPECT_FALSE(std::filesystem::exists(out)) << "a failed run left its output";
      continue;
    }
    const std::vector<host::PlaneData> want =
        testing::decodedFramesOf(scratch.path(c.file), 64, 48, scratch);
    // At least, not exactly: the reference may hold more frames than the program is expected to
    // write, and the comparison covers the first c.frames of them.
    ASSERT_GE(want.size(), static_cast<size_t>(c.frames));
    const std::vector<host::PlaneData> got = testing::decodeWithFfmpeg(out, 64, 48, scratch);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.frames));
    // With sameBytes false the loop never starts, and the count checked above is all that is asked
    // of the case.
    for (int n = 0; n < c.frames && c.sameBytes; ++n) {
      EXPECT_TRUE(got[n].y == want[n].y && got[n].u == want[n].u && got[n].v == want[n].v)
          << "frame " << n;
    }
  }
}

TEST_F(Program, AClosedOutputPipeIsAnError) {
  // head leaves after 1000 bytes, so a later write meets a closed pipe. PIPESTATUS[0] hands back
  // the program's own status where the pipeline would give head's.
  const testing::RunResult r = runShell(shellQuote(VANTRELL_PROGRAM) +
                                            " -o - 'Vantrell(1, 2, 3, 4, 5)' | head -c 1000 "
                                            ">/dev/null; exit ${PIPESTATUS[0]}",
                                        scratch);
  // An ordinary exit with 1: a process killed by SIGPIPE would show as 128 + 13 = 141 and print no
  // message.
  EXPECT_EQ(r.status, 1);
  expectOneErrorLine(r.err, "cannot write standard output: Broken pipe");
}

// A closed standard stream is said to be closed, not read or written as
// whatever the program opens first under its number.
TEST_F(Program, AClosedStandardStreamIsSaidToBeClosed) {
  struct Case {
    const char* args;
    const char* message;
  };
  // "<&-" and ">&-" close descriptors 0 and 1 before the program starts. "pipe:0" and "pipe:" are
  // FFmpeg's own names for standard input, so they must lead to the same message as "-".
  const Case cases[] = {
      {"-i - -o /dev/null <&-", "cannot read standard input: it is closed"},
      {"-i pipe:0 -o /dev/null <&-", "cannot read standard input: it is closed"},
      {"-i pipe: --info <&-", "cannot read standard input: it is closed"},
      {"-o - >&-", "cannot write standard output: it is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto before = scratch.entries();
    // args goes in unquoted for the shell to act on its redirection, which may stand before the
    // script. A run that hangs is ended by timeout after 60 seconds with status 124, which fails
    // the check for 1.
    const testing::RunResult r = runShell(
        "timeout 60 " + shellQuote(VANTRELL_PROGRAM) + " " + c.args + " 'Vantrell(1, 2, 3, 4, 5)'",
        scratch);
    EXPECT_EQ(r.status, 1);
    expectOneErrorLine(r.err, c.message);
    EXPECT_EQ(scratch.entries(), before);
  }
}

// A thread that cannot start is told as such, not by the system's bare
// "Resource temporarily unavailable".
TEST_F(Program, AThreadThatCannotStartIsNamed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // These macros are how GCC announces its sanitizers; Clang is asked through __has_feature in the
  // other branch.
  GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // The feature test sits in an inner #if because a preprocessor without __has_feature could not
  // parse the call, even behind a defined() in the same condition.
  GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
#endif
#endif
  // Room for the program, not for 256 thread stacks.
  const testing::RunResult r =
      runShell("ulimit -v 400000; " + shellQuote(VANTRELL_PROGRAM) +
                   " --threads 256 -o - 'Vantrell(1, 2, 3, 4, 5)' > /dev/null",
               scratch);
  // ulimit -v counts in KiB, so the limit is about 400 MB. With the common 8 MiB of stack each,
  // 256 threads would need 2 GiB of address space and some must fail to start.
  EXPECT_EQ(r.status, 1);
  // Matched in two parts, because the text between them depends on which thread first finds no
  // room.
  expectOneErrorLine(r.err, "vantrell: cannot start thread ");
  expectOneErrorLine(r.err,
                     "that compute frames: Resource temporarily unavailable; ask for fewer with "
                     "--threads");
}

TEST_F(Program, WritesADeviceInPlace) {
  const testing::RunResult r =
      runVantrell({"--end", "2", "-o", "/dev/null", "Vantrell(1, 2, 3, 4, 5)"}, scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  // Still a character device: a program that wrote a temporary file and renamed it over the output
  // path would have left a regular file here.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(Program, InfoAndListDescribeTheClipAndThePlugin) {
  EXPECT_EQ(
      vantrellOutput({"--info", "Osmerin(1, 2, 3, 4, 5)"}, scratch),
      "Width: 640\nHeight: 360\nPixel type: I420\nFrames: 100\n"
      "Frame rate: 25/1 (25.000 fps)\nSample aspect ratio: 1:1\nField order: progressive\n"
      "Colour range: limited (16-235)\nMatrix: smpte170m\nChroma siting: 420jpeg (centred)\n");
  const std::string odd =
      testPattern("odd.mkv", "66x50", 7, "-vf scale=33:17 -pix_fmt yuv420p -c:v ffv1");
  // Scaling 66x50 to 33x17 keeps the picture's shape by changing that of its pixels: (66 / 50) *
  // (17 / 33) = 0.68 = 17:25. Unlike the clip above, this one is expected to show no Matrix line.
  EXPECT_EQ(vantrellOutput({"-i", odd, "--info", "Vantrell(1, 2, 3, 4, 5)"}, scratch),
            "Width: 33\nHeight: 17\nPixel type: I420\nFrames: 7\nFrame rate: 10/1 (10.000 fps)\n"
            "Sample aspect ratio: 17:25\nField order: progressive\n"
            "Colour range: limited (16-235)\nChroma siting: 420jpeg (centred)\n");
  const std::string stream = scratch.path("stream.txt");
  const testing::RunResult piped =
      runVantrell({"-i", "-", "--info", "Vantrell(1, 2, 3, 4, 5)"}, scratch, stream, odd);
  EXPECT_EQ(piped.status, 0) << piped.err;
  // The same file that gave "Frames: 7" by path. From standard input the count is not known in
  // advance, and --info says so instead of failing.
  EXPECT_NE(testing::readText(stream).find("Frames: unknown until the input ends\n"),
            std::string::npos);
  const std::string list = vantrellOutput({"--list"}, scratch);
  EXPECT_NE(list.find(": Osmerin plugin\n"), std::string::npos) << list;
  for (const char* line : {"Vantrell(clip, int, int, int, int, int)", "signature \"ciiiii\"",
                           "Osmerin(clip, int, int, int, int, int)",
                           "RGBOsmerin(clip, int, int, int)", "signature \"ciii\""}) {
    EXPECT_NE(list.find(line), std::string::npos) << line;
  }
}

// The frames line tells the frames a run with the same options gives.
TEST_F(Program, InfoCountsTheFramesOfTheRange) {
  const std::string input = testPattern("in.mkv", "32x16", 12, "-pix_fmt yuv420p -c:v ffv1");
  struct Case {
    std::vector<std::string> options;
    bool piped;
    const char* frames;
  };
  // Ranges include both ends: 3 to 11 is 9 frames. A picture of frame 6 alone makes the range 0 to
  // 6, 7 frames. From standard input the total of 12 cannot be told, so a range is given on
  // condition that the input holds it.
  const Case cases[] = {
      {{}, false, "Frames: 12\n"},
      {{"--start", "3"}, false, "Frames: 9 (3 to 11 of 12)\n"},
      {{"--end", "4"}, false, "Frames: 5 (0 to 4 of 12)\n"},
      {{"--start", "2", "--end", "2"}, false, "Frames: 1 (2 to 2 of 12)\n"},
      {{"--png", "6:" + scratch.path("x.png")}, false, "Frames: 7 (0 to 6 of 12)\n"},
      {{"--start", "3", "--end", "7"}, true, "Frames: 5 (3 to 7, if the input holds them)\n"},
      {{"--start", "3"}, true, "Frames: from 3, unknown until the input ends\n"},
  };
  for (const Case& c : cases) {
    // No script is given: --info does without one, where an ordinary run is refused with "no
    // SCRIPT given".
    std::vector<std::string> args = {"-i", c.piped ? "-" : input, "--info"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string out = scratch.path("info.txt");
    const testing::RunResult r = runVantrell(args, scratch, out, c.piped ? input : "/dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = testing::readText(out);
    // The newline in each expected text pins the end of the line, so "Frames: 12" cannot match a
    // line that goes on with a range.
    EXPECT_NE(info.find(c.frames), std::string::npos) << info;
    // --info writes no picture.
    EXPECT_FALSE(std::filesystem::exists(scratch.path("x.png")));
  }
}

TEST_F(Program, PngShowsSourceBesideTheMask) {
  const std::string png = scratch.path("frame.png");
  const testing::RunResult r =
      runVantrell({"--png", "12:" + png, "Vantrell(111, 107, 73, 20, 10)"}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  // ffmpeg reads it back: twice as wide, the right half only black and white.
  const std::string raw = scratch.path("frame.rgb");
  ASSERT_TRUE(runFfmpeg("-i " + png + " -f rawvideo -pix_fmt rgb24 " + raw, scratch));
  const std::vector<uint8_t> rgb = testing::readFile(raw);
  // Two pictures of 640x360 side by side at 3 bytes a pixel. The loops below index by these sizes,
  // so a wrong one must stop the test.
  ASSERT_EQ(rgb.size(), 1280u * 360 * 3);
  size_t white = 0, other = 0;
  for (int y = 0; y < 360; ++y) {
    // Starts at column 640, the first of the mask's half.
    for (int x = 640; x < 1280; ++x) {
      const uint8_t* p = &rgb[(y * 1280 + x) * 3];
      if (p[0] == 255 && p[1] == 255 && p[2] == 255) {
        ++white;
      } else if (p[0] != 0 || p[1] != 0 || p[2] != 0) {
        // Counts pixels that are neither pure white nor pure black, such as greys or tints a
        // colour conversion of the mask would bring in.
        ++other;
      }
    }
  }
  EXPECT_EQ(other, 0u);
  // More than 115200 of the 230400 mask pixels are white, so the key must have found the backdrop
  // and not just scattered pixels.
  EXPECT_GT(white, 640u * 360 / 2);
  const uint8_t* corner = &rgb[0];
  EXPECT_GT(corner[1], corner[0] + 60) << "the source side shows the green backdrop";

  // The snap changes its source frame in place; the picture still shows the
  // source as it came, the same as beside the mask.
  const std::string snapPng = scratch.path("snap.png"), snapRaw = scratch.path("snap.rgb");
  // The same frame number as before, so the source halves of the two pictures can be compared byte
  // for byte.
  ASSERT_EQ(
      runVantrell({"--png", "12:" + snapPng, "Osmerin(111, 107, 73, 20, 10)"}, scratch).status, 0);
  ASSERT_TRUE(runFfmpeg("-i " + snapPng + " -f rawvideo -pix_fmt rgb24 " + snapRaw, scratch));
  const std::vector<uint8_t> snap = testing::readFile(snapRaw);
  // rgb is indexed below by positions in snap, which is valid only while both have the same
  // length.
  ASSERT_EQ(snap.size(), rgb.size());
  size_t leftDiffer = 0, rightDiffer = 0;
  for (int y = 0; y < 360; ++y) {
    // Here x counts bytes, not pixels: a row has 3840, and those below 1920 belong to the source
    // half.
    for (int x = 0; x < 1280 * 3; ++x) {
      const size_t i = static_cast<size_t>(y) * 1280 * 3 + x;
      (x < 640 * 3 ? leftDiffer : rightDiffer) += snap[i] != rgb[i];
    }
  }
  EXPECT_EQ(leftDiffer, 0u);
  // The right halves have to differ, one being a mask and the other a snapped frame. If they did
  // not, equal left halves could merely mean that the same picture was written twice.
  EXPECT_GT(rightDiffer, 0u);
}

}  // namespace
}  // namespace vantrell
