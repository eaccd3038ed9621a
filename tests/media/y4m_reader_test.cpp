// The program's own YUV4MPEG2 reader against the FFmpeg-based one, on files
// made by the real ffmpeg program and on hand-made damage.
#include "media/input/y4m_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "host/memory_clip.h"
#include "media/input/ffmpeg/decoder_clip.h"
#include "media/input/open_source.h"
#include "media_test_support.h"

namespace vantrell::media {
namespace {

using testing::ScratchDir;
using testing::writeFile;

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Every frame of both clips, and what they tell of themselves, are the same.
void expectSameClip(Y4mClip& mine, DecoderClip& theirs, IScriptEnvironment* env) {
  // References, not copies, so the last check below reads the frame count as it stands after the
  // loop has gone through the clip.
  const VideoInfo& a = mine.GetVideoInfo();
  const VideoInfo& b = theirs.GetVideoInfo();
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.pixel_type, b.pixel_type);
  EXPECT_EQ(a.fps_numerator, b.fps_numerator);
  EXPECT_EQ(a.fps_denominator, b.fps_denominator);
  EXPECT_EQ(a.image_type, b.image_type);
  EXPECT_EQ(mine.fullRange(), theirs.fullRange());
  EXPECT_STREQ(mine.chromaSiting(), theirs.chromaSiting());
  EXPECT_EQ(mine.description().aspectNumerator, theirs.description().aspectNumerator);
  EXPECT_EQ(mine.description().aspectDenominator, theirs.description().aspectDenominator);
  EXPECT_EQ(mine.description().fieldOrder, theirs.description().fieldOrder);
  // Declared outside the loop because the checks after it need the count: n ends as the number of
  // frames the FFmpeg-based clip gave, which is also the first index past its end.
  int n = 0;
  for (; theirs.hasFrame(n); ++n) {
    // ASSERT leaves this helper alone, not the test that called it. Going on would ask for a frame
    // that is not there.
    ASSERT_TRUE(mine.hasFrame(n)) << "frame " << n;
    EXPECT_EQ(mine.GetParity(n), theirs.GetParity(n)) << "frame " << n;
    // Each side is unpacked by its own VideoInfo, so the comparison is of plane samples and not of
    // the padding between rows.
    const host::PlaneData want = host::readPlanes(theirs.GetFrame(n, env), b);
    const host::PlaneData got = host::readPlanes(mine.GetFrame(n, env), a);
    EXPECT_EQ(got.y, want.y) << "frame " << n;
    EXPECT_EQ(got.u, want.u) << "frame " << n;
    EXPECT_EQ(got.v, want.v) << "frame " << n;
  }
  // Two clips without a frame would agree on everything above, so an empty comparison counts as a
  // failure.
  EXPECT_GT(n, 0);
  EXPECT_FALSE(mine.hasFrame(n));
  // A clip read from a FIFO does not know its length beforehand, so num_frames is compared just
  // where the reader says it is known.
  if (mine.frameCountKnown()) {
    EXPECT_EQ(a.num_frames, n);
  }
}

// Writes `data` into a FIFO at `path` on a thread of its own.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::vector<uint8_t> data) {
    // Made here and not on the thread, so that the path exists by the time the constructor returns
    // and the reader may open it at once.
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The thread outlives the constructor's arguments, so it owns its path and data: the path is
    // copied and the bytes are moved in.
    thread_ = std::thread([path, data = std::move(data)] {
      // Opening a FIFO for writing blocks until some reader opens it. On the test's own thread
      // this would wait for a reader that has not been made yet.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      // A pipe holds a limited amount, so one write may take part of what is left; done moves on
      // by what was really taken.
      for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  // Waits for the writer to end, so something must have opened the FIFO for reading or this
  // blocks. Declare the writer before the clip that reads from it: locals go in reverse order, so
  // the clip is gone before the join.
  ~FifoWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

// GoogleTest builds a new fixture for each test, so the file names used in one test cannot meet
// those of another. The environment outlives the clips, which are locals of the test bodies and
// keep being used with its address.
class Y4mReader : public ::testing::Test {
 protected:
  void SetUp() override { quietFfmpegLog(); }
  // The output path goes last, after the options, as ffmpeg expects. A failed run is recorded
  // without stopping the test, and the path is returned all the same.
  std::string make(const std::string& file, const std::string& ffmpegArgs) {
    const std::string path = scratch.path(file);
    EXPECT_TRUE(testing::runFfmpeg(ffmpegArgs + " " + path, scratch)) << ffmpegArgs;
    return path;
  }
  ScratchDir scratch;
  host::HostEnvironment env;
};

TEST_F(Y4mReader, GivesTheBytesAndDescriptionOfTheFfmpegReader) {
  // One clip to make and what its header must be read as. The make options are appended to the
  // common source below, and frameParameters asks for the file to be rewritten through
  // withFrameParameters before either reader opens it.
  struct Case {
    const char* file;
    const char* make;
    bool frameParameters;
    FieldOrder interlace;
    int aspectNumerator, aspectDenominator;
  };
  // Five frames of 64x48. The cases that scale to 33x17 test the rounding up of chroma: 17x9 for
  // each chroma plane, so 561 + 2 * 153 = 867 bytes a frame. Scaling to another shape makes ffmpeg
  // adjust the sample aspect to keep the picture's proportions, hence setsar=1 in those cases,
  // which expect 1:1.
  const std::string src = "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 5 ";
  const Case cases[] = {
      {"odd.y4m", "-vf scale=33:17,setsar=1 -pix_fmt yuv420p", false, FieldOrder::kProgressive, 1,
       1},
      {"tiny.y4m", "-vf scale=1:1,setsar=1 -pix_fmt yuv420p", false, FieldOrder::kProgressive, 1,
       1},
      {"params.y4m", "-vf scale=33:17,setsar=1 -pix_fmt yuv420p", true, FieldOrder::kProgressive, 1,
       1},
      {"mpeg2.y4m", "-pix_fmt yuv420p -chroma_sample_location left", false,
       FieldOrder::kProgressive, 1, 1},
      {"paldv.y4m", "-pix_fmt yuv420p -chroma_sample_location topleft", true,
       FieldOrder::kProgressive, 1, 1},
      {"jpeg.y4m", "-pix_fmt yuv420p -chroma_sample_location center", false,
       FieldOrder::kProgressive, 1, 1},
      {"full.y4m", "-vf scale=out_range=full -pix_fmt yuvj420p -strict -1", false,
       FieldOrder::kProgressive, 1, 1},
      {"tff.y4m", "-vf setfield=tff,setsar=16/15 -pix_fmt yuv420p -r 30000/1001", false,
       FieldOrder::kTopFieldFirst, 16, 15},
      {"bff.y4m", "-vf setfield=bff -pix_fmt yuv420p", true, FieldOrder::kBottomFieldFirst, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = make(c.file, src + c.make);
    if (c.frameParameters) {
      writeFile(path, testing::withFrameParameters(testing::readFile(path)));
    }
    // Read after any rewriting, so the FIFO carries the very bytes that the FFmpeg-based reader
    // finds in the file.
    const std::vector<uint8_t> data = testing::readFile(path);
    for (bool throughFifo : {false, true}) {
      SCOPED_TRACE(throughFifo ? "from a FIFO" : "from the file");
      // Reads the regular file in both rounds: a FIFO's bytes go to one reader, and here that is
      // the clip under test.
      DecoderClip theirs(path, &env);
      std::unique_ptr<FifoWriter> writer;
      std::string readPath = path;
      if (throughFifo) {
        readPath = scratch.path(std::string("fifo-") + c.file);
        writer = std::make_unique<FifoWriter>(readPath, data);
      }
      Y4mClip mine(readPath, &env);
      // A file can be read at any position and its frames counted from the start; a FIFO allows
      // neither.
      EXPECT_EQ(mine.positioned(), !throughFifo);
      EXPECT_EQ(mine.frameCountKnown(), !throughFifo);
      // Checked against the table as well as against the other reader, since two readers that
      // misread a header alike would still agree with each other.
      EXPECT_EQ(mine.streamInfo().description.fieldOrder, c.interlace);
      EXPECT_EQ(mine.streamInfo().description.aspectNumerator, c.aspectNumerator);
      EXPECT_EQ(mine.streamInfo().description.aspectDenominator, c.aspectDenominator);
      // A progressive clip must answer false to both this and the next question, so the two are
      // checked apart.
      EXPECT_EQ(mine.GetVideoInfo().IsTFF(), c.interlace == FieldOrder::kTopFieldFirst);
      EXPECT_EQ(mine.GetVideoInfo().IsBFF(), c.interlace == FieldOrder::kBottomFieldFirst);
      expectSameClip(mine, theirs, &env);
    }
  }
}

// The FFmpeg path's messages where it has its own; damage only this reader
// tells apart gets its own line.
TEST_F(Y4mReader, RefusesWhatTheProgramRefusesInOneLine) {
  // One 16x8 frame in 4:2:0: 128 luma bytes and two chroma planes of 32, 192 in all.
  std::vector<uint8_t> frame(16 * 8 * 3 / 2, 128);
  // Builds a file from a header line, a number of whole frames and a tail, which is where damage
  // after the last good frame goes. Frames keep their 192 bytes whatever size the header claims;
  // the cases with another size or format are to be refused for the header itself.
  const auto file = [&](const std::string& header, int frames, const std::string& tail = "") {
    std::vector<uint8_t> out = bytes(header + "\n");
    for (int i = 0; i < frames; ++i) {
      out.insert(out.end(), {'F', 'R', 'A', 'M', 'E', '\n'});
      out.insert(out.end(), frame.begin(), frame.end());
    }
    const std::vector<uint8_t> t = bytes(tail);
    out.insert(out.end(), t.begin(), t.end());
    return out;
  };
  // With sameAsFfmpegPath set, the wanted text is caught from the FFmpeg-based reader at run time
  // and message stays empty. Otherwise message must not be empty, as its first characters decide
  // how the full line is put together.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool sameAsFfmpegPath;
    std::string message;  // after the quoted path, when not the same
  };
  // The FFmpeg path converts these as it reads them; this reader takes 8-bit
  // 4:2:0 alone.
  const auto not420 = [](const std::string& format) {
    return " has pixel format " + format +
           ", which is not 8-bit planar 4:2:0; convert it first, e.g. ffmpeg -i IN -pix_fmt "
           "yuv420p OUT.y4m";
  };
  const std::string ok = "YUV4MPEG2 W16 H8 F25:1";
  // Frames are counted from 0 in the messages, so a tail after two whole frames is reported as
  // frame 2. Small differences in the tail choose the message: "xyz" at the end of the file is an
  // incomplete frame, while "xyz" with a line end is a finished line that is no FRAME header.
  // Likewise an overlong line that begins with FRAME is a header without its end, but one of plain
  // letters is no header at all.
  const Case cases[] = {
      {"c422", file(ok + " C422", 2), false, not420("yuv422p")},
      {"mono", file(ok + " Cmono", 2), false, not420("gray")},
      {"c420p10", file(ok + " C420p10", 2), false, not420("yuv420p10le")},
      {"yscss422", file(ok + " XYSCSS=422", 2), false, not420("yuv422p")},
      {"wide", file("YUV4MPEG2 W20000 H8", 2), true, ""},
      {"many-pixels", file("YUV4MPEG2 W9000 H9000", 2), true, ""},
      {"no-frames", file(ok, 0), true, ""},
      {"cut-payload", file(ok, 3, "FRAME\nabc"), true, ""},
      {"cut-header", file(ok, 2, "FRA"), true, ""},
      {"cut-after-params", file(ok, 2, "FRAME Ip\nabc"), true, ""},
      {"header-only-frame", file(ok, 1, "FRAME\n"), true, ""},
      {"no-width", file("YUV4MPEG2 H8", 2), false, ": its YUV4MPEG2 header has no W (width) field"},
      {"negative-width", file("YUV4MPEG2 W-16 H8", 2), false,
       " has frames of -16x8, which is not a valid size"},
      {"zero-width", file("YUV4MPEG2 W0 H8", 2), false,
       " has frames of 0x8, which is not a valid size"},
      {"bad-height", file("YUV4MPEG2 W16 Habc", 2), false,
       ": its YUV4MPEG2 header's H field is not a number"},
      {"mixed", file(ok + " Im", 2), false,
       " mixes progressive and interlaced frames (Im), which this program does not take"},
      {"bad-interlace", file(ok + " Ix", 2), false,
       ": its YUV4MPEG2 header has an unknown interlacing field Ix"},
      {"magic", file("YUV4MPEG3 W16 H8", 2), false, ": it does not start with a YUV4MPEG2 header"},
      {"no-line-end", bytes("YUV4MPEG2 W16 H8"), false, ": its YUV4MPEG2 header is truncated"},
      {"long-header", file(ok + " X" + std::string(kMaxY4mStreamHeader, 'a'), 1), false,
       ": its YUV4MPEG2 header has no line end in its first 96 bytes"},
      {"long-frame-header", file(ok, 1, "FRAME X" + std::string(kMaxY4mFrameHeader, 'a')), false,
       " at frame 1: its YUV4MPEG2 frame header has no line end in its first 80 bytes"},
      {"trailing-bytes", file(ok, 2, "xyz"), false, " is truncated: frame 2 is incomplete"},
      {"trailing-line", file(ok, 2, "xyz\n"), false, " at frame 2: it has no FRAME header there"},
      {"long-garbage", file(ok, 1, std::string(kMaxY4mFrameHeader + 40, 'a')), false,
       " at frame 1: it has no FRAME header there"},
      {"bad-frame-line", file(ok, 1, "FRAMX\n" + std::string(frame.size(), 'a')), false,
       " at frame 1: it has no FRAME header there"},
      {"short-frame-line", file(ok, 1, "FRA\n" + std::string(frame.size(), 'a')), false,
       " at frame 1: it has no FRAME header there"},
      {"empty-frame-line", file(ok, 1, "\n" + std::string(frame.size(), 'a')), false,
       " at frame 1: it has no FRAME header there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch.path(std::string(c.name) + ".y4m");
    writeFile(path, c.data);
    std::string want;
    if (c.sameAsFfmpegPath) {
      try {
        DecoderClip theirs(path, &env);
        // Reads to the end, because damage behind the first frames does not show until reading
        // gets there.
        for (int n = 0; theirs.hasFrame(n); ++n) theirs.GetFrame(n, &env);
        ADD_FAILURE() << "the FFmpeg path read it";
      } catch (const std::runtime_error& e) {
        want = e.what();
      }
    } else {
      want = c.message;
      // Failures to read open with "cannot read" and the path, as in "cannot read 'PATH': its
      // YUV4MPEG2 header is truncated". Refusals of a readable clip open with the path itself, as
      // in "'PATH' mixes progressive and interlaced frames". The test is made before want is
      // overwritten on the next line.
      const bool cannotRead = want[0] == ':' || want.rfind(" at frame", 0) == 0;
      want = (cannotRead ? "cannot read '" : "'") + path + "'" + want;
    }
    for (bool throughFifo : {false, true}) {
      SCOPED_TRACE(throughFifo ? "from a FIFO" : "from the file");
      std::string readPath = path;
      // Outside the try block, so that when the clip throws it is unwound first and the writer is
      // joined later, at the end of the round.
      std::unique_ptr<FifoWriter> writer;
      if (throughFifo) {
        readPath = scratch.path(std::string("fifo-") + c.name);
        writer = std::make_unique<FifoWriter>(readPath, c.data);
      }
      try {
        Y4mClip mine(readPath, &env);
        for (int n = 0; mine.hasFrame(n); ++n) mine.GetFrame(n, &env);
        ADD_FAILURE() << "read it";
      } catch (const std::runtime_error& e) {
        std::string got = e.what();
        // The message names the FIFO; putting the file's path in its place lets one wanted line
        // serve both rounds. The message must contain the path, since replace throws when find has
        // come back with npos.
        if (throughFifo) got.replace(got.find(readPath), readPath.size(), path);
        EXPECT_EQ(got, want);
      }
    }
  }
}

// The longest header lines ffmpeg takes, found by trying lines of growing
// length on it: taken from a file and from a pipe as ffmpeg takes them, and
// one byte more refused by both readers alike.
TEST_F(Y4mReader, TakesHeaderLinesAsLongAsFfmpegDoesAndNoLonger) {
  const std::vector<uint8_t> frame(16 * 8 * 3 / 2, 77);
  // Three frames; the stream header line, or every frame header line, is
  // `length` bytes long with its line end.
  const auto clip = [&](bool frameLines, size_t length) {
    // The stream header is 25 characters before padding and the frame header 5. The reference
    // below picks which of them grows; the other keeps its short form.
    std::string header = "YUV4MPEG2 W16 H8 F25:1 Ip", frameHeader = "FRAME";
    std::string& padded = frameLines ? frameHeader : header;
    // Three bytes are set aside: two for " X" and one for the line end added later. For a stream
    // line of 96 bytes that leaves 96 - 25 - 3 = 68 letters, for a frame line of 80 bytes 80 - 5 -
    // 3 = 72. The length must be at least three more than the unpadded text, or the unsigned
    // subtraction wraps.
    padded += " X" + std::string(length - padded.size() - 3, 'a');
    std::vector<uint8_t> out = bytes(header + "\n");
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t> line = bytes(frameHeader + "\n");
      out.insert(out.end(), line.begin(), line.end());
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  };
  struct Case {
    const char* name;
    bool frameLines;
    size_t limit;
    const char* refusal;  // after the quoted path
  };
  const Case cases[] = {
      {"stream", false, kMaxY4mStreamHeader,
       ": its YUV4MPEG2 header has no line end in its first 96 bytes"},
      {"frame", true, kMaxY4mFrameHeader,
       " at frame 0: its YUV4MPEG2 frame header has no line end in its first 80 bytes"},
  };
  for (const Case& c : cases) {
    // The pair pins the limit from both sides: the first length must be taken and the second, one
    // byte longer, refused.
    for (const size_t length : {c.limit, c.limit + 1}) {
      const std::string name = std::string(c.name) + "-" + std::to_string(length);
      SCOPED_TRACE(name);
      const std::string path = scratch.path(name + ".y4m");
      const std::vector<uint8_t> data = clip(c.frameLines, length);
      const size_t lineStart = c.frameLines ? 26 : 0;  // after "YUV4MPEG2 W16 H8 F25:1 Ip\n"
      // Checks the clip builder before any reader is judged by it. The line end is the line's last
      // byte, so a first frame line of 80 bytes has it at 26 + 80 - 1 = 105.
      ASSERT_EQ(std::find(data.begin() + lineStart, data.end(), '\n') - data.begin(),
                static_cast<ptrdiff_t>(lineStart + length - 1));
      writeFile(path, data);
      const bool taken = length == c.limit;
      // Any exception while opening or reading counts as a refusal here. The text is not compared,
      // since this asks just whether the FFmpeg-based reader stops at the same length.
      bool ffmpegTakes = true;
      try {
        DecoderClip theirs(path, &env);
        for (int n = 0; theirs.hasFrame(n); ++n) theirs.GetFrame(n, &env);
      } catch (const std::runtime_error&) {
        ffmpegTakes = false;
      }
      EXPECT_EQ(ffmpegTakes, taken);
      for (bool throughFifo : {false, true}) {
        SCOPED_TRACE(throughFifo ? "from a FIFO" : "from the file");
        std::string readPath = path;
        std::unique_ptr<FifoWriter> writer;
        if (throughFifo) {
          readPath = scratch.path("fifo-" + name);
          writer = std::make_unique<FifoWriter>(readPath, data);
        }
        if (taken) {
          Y4mClip mine(readPath, &env);
          DecoderClip theirs(path, &env);
          expectSameClip(mine, theirs, &env);
          // The clip was taken as it should be, so the check for a refusal below does not apply.
          // Leaving the round also destroys both clips before the writer is joined.
          continue;
        }
        try {
          Y4mClip mine(readPath, &env);
          for (int n = 0; mine.hasFrame(n); ++n) mine.GetFrame(n, &env);
          ADD_FAILURE() << "read it";
        } catch (const std::runtime_error& e) {
          // Built from readPath, so the FIFO's own name is wanted in the FIFO round and nothing
          // needs replacing in the message.
          EXPECT_EQ(std::string(e.what()), "cannot read '" + readPath + "'" + c.refusal);
        }
      }
    }
  }
}

TEST_F(Y4mReader, ThreadsReadingFramesInRandomOrderGetTheSameBytes) {
  const std::string plain =
      make("many.y4m", "-f lavfi -i testsrc2=size=34x18:rate=10 -frames:v 60 -pix_fmt yuv420p");
  const std::vector<uint8_t> want = testing::readFile(plain);
  const std::string params = scratch.path("many-params.y4m");
  writeFile(params, testing::withFrameParameters(want));
  // The reference comes from the plain file and serves both rounds: frame parameters lengthen the
  // headers but must not change a sample.
  const std::vector<host::PlaneData> frames = testing::decodeWithFfmpeg(plain, 34, 18, scratch);
  ASSERT_EQ(frames.size(), 60u);
  for (const std::string& path : {plain, params}) {
    SCOPED_TRACE(path);
    Y4mClip clip(path, &env);
    // A copy taken before the threads start, which they then share without writing to it.
    const VideoInfo vi = clip.GetVideoInfo();
    ASSERT_EQ(vi.num_frames, 60);
    constexpr int kThreads = 8;
    // Three rounds of 60 make 180 requests, so each frame is asked for three times. A file, unlike
    // a stream, must give a frame again.
    std::vector<int> order;
    for (int round = 0; round < 3; ++round) {
      for (int n = 0; n < 60; ++n) order.push_back(n);
    }
    // A fixed seed, so a failing order comes back on the next run.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::atomic<int> next{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // The atomic increment hands each place in the order to one thread. A thread stops at the
        // first index past the end, so with 8 threads next finishes at 188, not 180.
        for (int i; (i = next++) < static_cast<int>(order.size());) {
          const int n = order[i];
          const host::PlaneData got = host::readPlanes(clip.GetFrame(n, &env), vi);
          if (got.y != frames[n].y || got.u != frames[n].u || got.v != frames[n].v) ++wrong;
        }
      });
    }
    // Joined before wrong is read, and before the clip and the counters that the threads use by
    // reference go out of scope.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    // The frames run from 0 to 59, so 60 is the first index outside.
    EXPECT_THROW(clip.GetFrame(60, &env), AvisynthError);
  }
}

// A stream is read once: frames asked for out of order within the window
// are held for their callers; a frame handed out is gone.
TEST_F(Y4mReader, StreamHoldsFramesAskedForAheadAndRefusesThemTwice) {
  const std::string path =
      make("s.y4m", "-f lavfi -i testsrc2=size=16x8:rate=10 -frames:v 12 -pix_fmt yuv420p");
  const std::vector<host::PlaneData> frames = testing::decodeWithFfmpeg(path, 16, 8, scratch);
  ASSERT_EQ(frames.size(), 12u);
  const std::string fifo = scratch.path("s.fifo");
  FifoWriter writer(fifo, testing::readFile(path));
  Y4mClip clip(fifo, &env);
  // The window of four is what the frame numbers below are chosen around.
  clip.setWindow(4, 0);
  const VideoInfo vi = clip.GetVideoInfo();
  // Asking for frame 3 first makes the stream read 0, 1 and 2 on the way, and these are held.
  EXPECT_EQ(host::readPlanes(clip.GetFrame(3, &env), vi).y, frames[3].y);
  EXPECT_TRUE(clip.frameReady(2));
  // Frame 4 has not been read from the stream, and asking whether it is ready must not fetch it.
  EXPECT_FALSE(clip.frameReady(4));
  // The held frames may be collected in any order, and each leaves the window as it is handed out.
  for (int n : {1, 0, 2}) EXPECT_EQ(host::readPlanes(clip.GetFrame(n, &env), vi).y, frames[n].y);
  try {
    clip.GetFrame(2, &env);
    ADD_FAILURE() << "frame 2 given twice";
  } catch (const AvisynthError& e) {
    EXPECT_EQ(std::string(e.what()),
              "frame 2 was asked for again, and '" + fifo + "' cannot be read twice");
  }
  // Reading on to frame 10 leaves only the last four of those passed.
  EXPECT_EQ(host::readPlanes(clip.GetFrame(10, &env), vi).y, frames[10].y);
  // Frames 4 to 9 were passed on the way to 10. Frame 5 lies outside the last four and has been
  // dropped, while 7 is inside and can still be had.
  EXPECT_THROW(clip.GetFrame(5, &env), AvisynthError);
  EXPECT_EQ(host::readPlanes(clip.GetFrame(7, &env), vi).y, frames[7].y);
  // Asks about the last frame and then the first one past it; the stream has to be read on to
  // answer either.
  EXPECT_TRUE(clip.hasFrame(11));
  EXPECT_FALSE(clip.hasFrame(12));
  EXPECT_THROW(clip.GetFrame(12, &env), AvisynthError);
}

// A stream's length is the frames read so far until its end is read; a
// file's is known from the start. Asking never reads on.
TEST_F(Y4mReader, StreamTellsTheFramesReadSoFarUntilItsEnd) {
  const std::string path =
      make("n.y4m", "-f lavfi -i testsrc2=size=16x8:rate=10 -frames:v 12 -pix_fmt yuv420p");
  const std::string fifo = scratch.path("n.fifo");
  FifoWriter writer(fifo, testing::readFile(path));
  Y4mClip stream(fifo, &env);
  stream.setWindow(4, 0);
  EXPECT_TRUE(stream.forwardOnly());
  // Set to the opposite of the answer wanted, so a call that left it untouched would be noticed.
  // The same is done for the file below.
  bool complete = true;
  EXPECT_EQ(stream.framesSoFar(complete), 1);  // frame 0, read on opening
  EXPECT_FALSE(complete);
  stream.GetFrame(3, &env);
  EXPECT_EQ(stream.framesSoFar(complete), 4);
  EXPECT_FALSE(complete);
  // Unlike framesSoFar, hasFrame reads on as far as it must. Frame 11 is the last, yet the stream
  // is not complete after it: twelve frames are in, but the end itself has not been met. Asking
  // for frame 12 is what meets it.
  EXPECT_TRUE(stream.hasFrame(11));
  EXPECT_EQ(stream.framesSoFar(complete), 12);
  EXPECT_FALSE(complete);
  EXPECT_FALSE(stream.hasFrame(12));
  EXPECT_EQ(stream.framesSoFar(complete), 12);
  EXPECT_TRUE(complete);

  Y4mClip file(path, &env);
  EXPECT_FALSE(file.forwardOnly());
  complete = false;
  EXPECT_EQ(file.framesSoFar(complete), 12);
  EXPECT_TRUE(complete);
}

// Standard input, a pipe, a FIFO or a file: the signature is seen without
// taking any byte from a pipe, and picks the reader.
TEST_F(Y4mReader, SeesTheSignatureOnStandardInputWithoutTakingIt) {
  const std::string path =
      make("in.y4m", "-f lavfi -i testsrc2=size=16x8:rate=10 -frames:v 2 -pix_fmt yuv420p");
  const std::string jpeg =
      make("in.jpg", "-f lavfi -i testsrc2=size=16x8 -frames:v 1 -pix_fmt yuvj420p");
  EXPECT_TRUE(looksLikeY4m(path));
  EXPECT_FALSE(looksLikeY4m(jpeg));
  // A path that cannot be opened gives false and not an exception.
  EXPECT_FALSE(looksLikeY4m(scratch.path("missing")));
  for (const std::string& input : {path, jpeg}) {
    // The function passed last opens what does not carry the signature, so the JPEG comes back as
    // some other clip and the cast below gives null.
    const PClip clip = openSource(input, &env, openDecoderClip);
    EXPECT_EQ(dynamic_cast<Y4mClip*>(clip.get()) != nullptr, input == path);
  }
  // Keeps the real standard input, as descriptor 0 is replaced in each round and put back after
  // the loop.
  const int saved = ::dup(STDIN_FILENO);
  for (const std::string& input : {path, jpeg}) {
    SCOPED_TRACE(input);
    const std::vector<uint8_t> data = testing::readFile(input);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The whole input is written before anything reads the pipe, on this same thread, so it must
    // fit the pipe's buffer. Two 16x8 frames take about 400 bytes; a much larger clip would block
    // here for good.
    ASSERT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(p[1]);
    ::dup2(p[0], STDIN_FILENO);
    ::close(p[0]);
    EXPECT_EQ(looksLikeY4m("-"), input == path);
    // One byte longer than the input, so a surplus byte would show in the count that read returns
    // as well as a missing one.
    std::vector<uint8_t> rest(data.size() + 1);
    EXPECT_EQ(::read(STDIN_FILENO, rest.data(), rest.size()), static_cast<ssize_t>(data.size()));
    rest.resize(data.size());
    EXPECT_EQ(rest, data);
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  // A FIFO is opened once: its writer keeps its reader, and the bytes seen
  // are still there for whoever reads the descriptor.
  for (const std::string& input : {path, jpeg}) {
    SCOPED_TRACE(input);
    const std::vector<uint8_t> data = testing::readFile(input);
    const std::string fifo = input + ".fifo";
    FifoWriter writer(fifo, data);
    // Opened through the object and not by the path, so the look at the signature and the reading
    // below share one descriptor.
    OpenedInput opened(fifo);
    EXPECT_TRUE(opened.isFifo());
    EXPECT_EQ(opened.looksLikeY4m(), input == path);
    std::vector<uint8_t> rest;
    char buf[4096];
    // The writer may deliver in pieces, so this reads until 0, which comes once the writer has
    // closed its end and the FIFO is empty.
    for (ssize_t n; (n = ::read(opened.fd(), buf, sizeof buf)) > 0;)
      rest.insert(rest.end(), buf, buf + n);
    EXPECT_EQ(rest, data);
  }
}

}  // namespace
}  // namespace vantrell::media
