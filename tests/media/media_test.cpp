/*
 * Checks what goes into and comes out of the media layer: the Y4M and PNG writers, the
 * FFmpeg-backed decoder clip and the built-in sample clip. Writer tests feed small in-memory clips
 * through a writer and compare the result with bytes or pixels worked out by hand. Decoder tests
 * make their input with the ffmpeg program and take its own decoding as the reference. Files live
 * in a scratch directory, whose listing also shows whether a writer left anything behind. A Y4M
 * file gets its name only at finish(), so the tests look at the directory both before and after
 * that call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "host/memory_clip.h"
#include "media/input/ffmpeg/decoder_clip.h"
#include "media/input/sample_clip.h"
#include "media/output/png_writer.h"
#include "media/output/y4m_writer.h"
#include "media_test_support.h"
#include "script/script_parser.h"

namespace vantrell::media {
namespace {

using testing::ScratchDir;

// Builds a clip that serves the given planes. The lambda holds its own copy of the frames, so the
// caller's vector need not outlive the clip. It indexes them unchecked, so n must stay below the
// frame count taken from the vector's size.
PClip planeClip(int width, int height, std::vector<host::PlaneData> frames, unsigned fpsNum = 25,
                unsigned fpsDen = 1) {
  const int count = static_cast<int>(frames.size());
  return new host::MemoryClip(
      host::makeVideoInfo(VideoInfo::CS_I420, width, height, count, fpsNum, fpsDen),
      [frames](int n) { return frames[n]; }, host::FramePadding{48, 24}, true);
}

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Square pixels, progressive frames.
SourceDescription plainSource(bool fullRange = false, const char* siting = "420jpeg") {
  SourceDescription d;
  d.aspectNumerator = d.aspectDenominator = 1;
  d.fieldOrder = FieldOrder::kProgressive;
  d.fullRange = fullRange;
  d.chromaSiting = siting;
  return d;
}

TEST(Y4mWriter, WritesHeaderAndPackedPlanesAndRenamesOnFinish) {
  ScratchDir scratch;
  host::HostEnvironment env;
  // Odd size: chroma is 3x2, and the pool's pitches are wider than the rows.
  const host::PlaneData f0{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                           {21, 22, 23, 24, 25, 26},
                           {31, 32, 33, 34, 35, 36}};
  // Differs from f0 in one luma sample, so writing the first frame twice would be noticed.
  host::PlaneData f1 = f0;
  f1.y[0] = 99;
  const PClip clip = planeClip(5, 3, {f0, f1}, 30000, 1001);
  const std::string out = scratch.path("out.y4m");
  {
    Y4mWriter writer(out, plainSource());
    writer.writeFrame(clip->GetFrame(0, &env), clip->GetVideoInfo());
    writer.writeFrame(clip->GetFrame(1, &env), clip->GetVideoInfo());
    EXPECT_TRUE(scratch.entries().empty()) << "the file has a name only when finished";
    writer.finish();
  }
  // A frame is the 6-byte FRAME line, then 15 luma and twice 6 chroma bytes with no padding, 33
  // bytes in all. The clip's rate appears as the fraction it was given, 30000:1001.
  std::vector<uint8_t> want = bytes("YUV4MPEG2 W5 H3 F30000:1001 Ip A1:1 C420jpeg\n");
  for (const host::PlaneData* f : {&f0, static_cast<const host::PlaneData*>(&f1)}) {
    const std::vector<uint8_t> frame = bytes("FRAME\n");
    want.insert(want.end(), frame.begin(), frame.end());
    // The planes follow one another as Y, U, V.
    for (const std::vector<uint8_t>* plane : {&f->y, &f->u, &f->v}) {
      want.insert(want.end(), plane->begin(), plane->end());
    }
  }
  EXPECT_EQ(testing::readFile(out), want);
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"out.y4m"});
}

// Does nothing, but has to be installed: the default action of SIGALRM would end the process, and
// an ignored signal would not interrupt a write.
extern "C" void ignoreAlarm(int) {}

// More rows than one writev takes (padded pitches, so none merge), into a
// pipe read slowly while a timer keeps interrupting the writer: short writes
// and EINTR must still give every byte once, in order.
TEST(Y4mWriter, GathersRowsPastIovMaxThroughAnInterruptedPipe) {
  ScratchDir scratch;
  host::HostEnvironment env;
  constexpr int kWidth = 7, kHeight = 2101, kFrames = 6;
  // A fixed seed, so the same bytes are sent on each run; random content shows up rows that are
  // lost, repeated or swapped.
  std::mt19937 random(7);
  std::vector<host::PlaneData> frames(kFrames);
  std::vector<uint8_t> want = bytes("YUV4MPEG2 W7 H2101 F25:1 Ip A1:1 C420jpeg\n");
  for (host::PlaneData& f : frames) {
    f.y.resize(kWidth * kHeight);
    // Chroma sizes round up: 7x2101 luma gives planes of 4x1051. A frame thus has 2101 + 2 * 1051
    // = 4203 rows to gather.
    f.u.resize(4 * 1051);
    f.v.resize(4 * 1051);
    const std::vector<uint8_t> head = bytes("FRAME\n");
    want.insert(want.end(), head.begin(), head.end());
    for (std::vector<uint8_t>* plane : {&f.y, &f.u, &f.v}) {
      for (uint8_t& b : *plane) b = static_cast<uint8_t>(random());
      want.insert(want.end(), plane->begin(), plane->end());
    }
  }
  const PClip clip = planeClip(kWidth, kHeight, frames);
  const std::string fifo = scratch.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Filled by the reader thread and not looked at here until that thread is joined, so it needs no
  // lock.
  std::vector<uint8_t> got;
  std::thread reader([&] {
    // The timer's signal goes to the process, and the kernel may hand it to any thread that does
    // not block it. Blocking it here steers it to the writing thread.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t chunk[3000];
    // A read of 0 bytes means that the writing end is closed, which is what ends the loop in a
    // good run.
    for (ssize_t n; fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.insert(got.end(), chunk, chunk + n);
      // Reading more slowly than the writer produces keeps the pipe full, so that writes block and
      // the timer can catch them halfway.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (fd >= 0) ::close(fd);
  });
  struct sigaction action = {}, previous = {};
  action.sa_handler = ignoreAlarm;  // without SA_RESTART: writev is interrupted
  // Not an assertion: returning from here with the reader still joinable would make its destructor
  // terminate the program. The try block below keeps a thrown error from skipping the join in the
  // same way.
  EXPECT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  try {
    // Opened before the timer runs: opening a FIFO waits for its reader.
    Y4mWriter writer(fifo, plainSource());
    // The timer first fires after 300 microseconds and then again at that interval.
    const itimerval every{{0, 300}, {0, 300}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
    for (int n = 0; n < kFrames; ++n) {
      writer.writeFrame(clip->GetFrame(n, &env), clip->GetVideoInfo());
    }
    writer.finish();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // The timer stops before the old handler comes back; a late alarm could otherwise meet the
  // default action and kill the test run.
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  // The writer went out of scope with the try block, so the reader has met the end of the pipe or
  // soon will.
  reader.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(Y4mWriter, RangeAndSitingAreMarkedInTheHeader) {
  VideoInfo vi = host::makeVideoInfo(VideoInfo::CS_YV12, 640, 360, 1, 25, 1);
  // Full range adds an XCOLORRANGE field at the end; studio range adds nothing, as the second
  // header shows. The siting text follows the C unchanged.
  EXPECT_EQ(y4mHeader(vi, plainSource(true)),
            "YUV4MPEG2 W640 H360 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL\n");
  EXPECT_EQ(y4mHeader(vi, plainSource(false, "420mpeg2")),
            "YUV4MPEG2 W640 H360 F25:1 Ip A1:1 C420mpeg2\n");
}

TEST(Y4mWriter, FieldOrderComesFromTheClipAndAspectFromTheSource) {
  struct Case {
    int imageType;
    FieldOrder source;
    int aspectNum, aspectDen;
    const char* header;
  };
  // An unknown field order is written as I?. An aspect with a zero in it, such as 5:0, becomes
  // A0:0, which the format reads as unknown.
  const Case cases[] = {
      {0, FieldOrder::kProgressive, 32, 27, "YUV4MPEG2 W720 H480 F25:1 Ip A32:27 C420jpeg\n"},
      {VideoInfo::IT_TFF, FieldOrder::kTopFieldFirst, 1, 1,
       "YUV4MPEG2 W720 H480 F25:1 It A1:1 C420jpeg\n"},
      {VideoInfo::IT_BFF, FieldOrder::kBottomFieldFirst, 8, 9,
       "YUV4MPEG2 W720 H480 F25:1 Ib A8:9 C420jpeg\n"},
      // The clip's word holds over the source's.
      {VideoInfo::IT_BFF, FieldOrder::kTopFieldFirst, 1, 1,
       "YUV4MPEG2 W720 H480 F25:1 Ib A1:1 C420jpeg\n"},
      {0, FieldOrder::kUnknown, 0, 0, "YUV4MPEG2 W720 H480 F25:1 I? A0:0 C420jpeg\n"},
      {0, FieldOrder::kProgressive, 5, 0, "YUV4MPEG2 W720 H480 F25:1 Ip A0:0 C420jpeg\n"},
  };
  for (const Case& c : cases) {
    VideoInfo vi = host::makeVideoInfo(VideoInfo::CS_I420, 720, 480, 1, 25, 1);
    // Zero here means that the clip names no field order, and the letter then follows the source:
    // p when progressive, ? when unknown.
    vi.image_type = c.imageType;
    SourceDescription d = plainSource();
    d.fieldOrder = c.source;
    d.aspectNumerator = c.aspectNum;
    d.aspectDenominator = c.aspectDen;
    EXPECT_EQ(y4mHeader(vi, d), c.header);
  }
}

TEST(Y4mWriter, LeavesNothingBehindWithoutFinish) {
  ScratchDir scratch;
  host::HostEnvironment env;
  const PClip clip = planeClip(2, 2, {host::PlaneData{{1, 2, 3, 4}, {5}, {6}}});
  {
    // A whole frame has been written when the scope closes without finish(); the listing is taken
    // after the destructor has run.
    Y4mWriter writer(scratch.path("out.y4m"), plainSource());
    writer.writeFrame(clip->GetFrame(0, &env), clip->GetVideoInfo());
  }
  EXPECT_TRUE(scratch.entries().empty());
}

TEST(Y4mWriter, RefusesOtherPixelTypesAndBadPaths) {
  ScratchDir scratch;
  host::HostEnvironment env;
  const VideoInfo rgb = host::makeVideoInfo(VideoInfo::CS_BGR24, 4, 2, 1);
  const PClip clip = new host::MemoryClip(rgb, [](int) {
    // Two rows of four 3-byte pixels make the 24 bytes.
    return host::PlaneData{std::vector<uint8_t>(24), {}, {}};
  });
  // Opening succeeds, because the pixel type is not known until a frame arrives; the refusal has
  // to come from writeFrame.
  Y4mWriter writer(scratch.path("out.y4m"), plainSource());
  try {
    writer.writeFrame(clip->GetFrame(0, &env), rgb);
    ADD_FAILURE() << "wrote RGB";
  } catch (const MediaError& e) {
    EXPECT_STREQ(e.what(), "YUV4MPEG2 output needs a YV12 or I420 clip; this clip is RGB24");
  }
  // A missing parent directory, and then a path that is itself a directory, must both fail in the
  // constructor, before any frame is made.
  EXPECT_THROW(Y4mWriter(scratch.path("missing/out.y4m"), plainSource()), MediaError);
  EXPECT_THROW(Y4mWriter(scratch.dir(), plainSource()), MediaError);
}

// The writers' own check, for the input's identity from the program.
TEST(Y4mWriter, AndPngWriterNeverWriteAnIntactFile) {
  ScratchDir scratch;
  host::HostEnvironment env;
  const std::string input = scratch.path("in.y4m");
  testing::writeFile(input, "input");
  // The target is relative, so it resolves within the scratch directory where the link lies.
  ASSERT_EQ(symlink("in.y4m", scratch.path("link").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(input.c_str(), &st), 0);
  // Device and inode number name the file itself, whatever path leads to it. That is how the link
  // and the path with /./ below are recognised as the input.
  const std::vector<FileIdentity> intact{{st.st_dev, st.st_ino}};
  const PClip clip = planeClip(2, 2, {host::PlaneData{{1, 2, 3, 4}, {5}, {6}}});
  for (const std::string& path : {input, scratch.path("link"), scratch.dir() + "/./in.y4m"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(Y4mWriter(path, plainSource(), intact), MediaError);
    EXPECT_THROW(
        writeSideBySidePng(path, clip->GetFrame(0, &env), clip->GetVideoInfo(),
                           clip->GetFrame(0, &env), clip->GetVideoInfo(), YuvColours{}, intact),
        MediaError);
  }
  // Standard output appending to the input.
  std::fflush(stdout);
  // Kept so that standard output can be put back. It was flushed just before, or buffered test
  // output would land in the input file once the descriptor points there.
  const int saved = dup(STDOUT_FILENO);
  const int onInput = open(input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(onInput, 0);
  ASSERT_EQ(dup2(onInput, STDOUT_FILENO), STDOUT_FILENO);
  // The outcome is stored and checked later: a failure reported now would itself be printed to the
  // input file.
  bool refused = false;
  try {
    Y4mWriter writer("-", plainSource(), intact);
  } catch (const MediaError& e) {
    refused = std::string(e.what()) == "cannot write standard output: it is the input file";
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(onInput);
  EXPECT_TRUE(refused);
  EXPECT_EQ(testing::readText(input), "input");
  // The listing also shows that the refused writers left no temporary file.
  EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"in.y4m", "link"}));
}

class Decoder : public ::testing::Test {
 protected:
  // Runs before each decoder test, so that FFmpeg's messages about odd or damaged input do not
  // fill the test output.
  void SetUp() override { quietFfmpegLog(); }
  ScratchDir scratch;
  host::HostEnvironment env;
};

TEST_F(Decoder, GivesTheFramesFfmpegDecodes) {
  struct Case {
    const char* file;
    const char* make;
    int width, height;
    const char* pixelFormat;  // as the file holds it
  };
  // The formats keep samples exactly or, for MJPEG, are compared after both sides have decoded the
  // same file. 33x17 covers chroma planes that round up, to 17x9; yuvj420p covers full range, and
  // the last case the left siting.
  const Case cases[] = {
      {"odd.y4m",
       "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 4 -vf scale=33:17 "
       "-pix_fmt yuv420p",
       33, 17, "yuv420p"},
      {"x.mkv", "-f lavfi -i testsrc2=size=48x32:rate=10 -frames:v 4 -pix_fmt yuv420p -c:v ffv1",
       48, 32, "yuv420p"},
      {"j.avi", "-f lavfi -i testsrc2=size=32x16:rate=10 -frames:v 3 -pix_fmt yuvj420p -c:v mjpeg",
       32, 16, "yuvj420p"},
      {"left.y4m",
       "-f lavfi -i testsrc2=size=32x16:rate=10 -frames:v 2 -pix_fmt yuv420p "
       "-chroma_sample_location left",
       32, 16, "yuv420p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = scratch.path(c.file);
    ASSERT_TRUE(testing::runFfmpeg(std::string(c.make) + " " + path, scratch));
    const std::vector<host::PlaneData> want =
        testing::decodeWithFfmpeg(path, c.width, c.height, scratch, c.pixelFormat);
    // Without this, a reference run that gave nothing would match a clip that gave nothing.
    ASSERT_FALSE(want.empty());
    // The bare pointer reaches the methods that a PClip does not offer. The PClip on the next line
    // holds the reference that keeps the object alive, so the pointer is good only as long as it.
    auto* decoder = new DecoderClip(path, &env);
    const PClip clip = decoder;
    const VideoInfo& vi = clip->GetVideoInfo();
    EXPECT_EQ(vi.width, c.width);
    EXPECT_EQ(vi.height, c.height);
    EXPECT_TRUE(vi.Is(VideoInfo::CS_I420));
    EXPECT_EQ(vi.fps_numerator, 10u);
    EXPECT_EQ(vi.fps_denominator, 1u);
    EXPECT_TRUE(decoder->frameCountKnown());
    EXPECT_EQ(decoder->fullRange(), std::string(c.pixelFormat) == "yuvj420p");
    EXPECT_STREQ(decoder->chromaSiting(),
                 std::string(c.file) == "left.y4m" ? "420mpeg2" : "420jpeg");
    // An assertion, since want[1] is used below and a differing count would make the comparison of
    // the joined frames hard to read.
    ASSERT_EQ(vi.num_frames, static_cast<int>(want.size()));
    EXPECT_EQ(testing::joined(testing::pullAll(clip, &env)), testing::joined(want));
    // A frame already handed out is decoded again from the start.
    EXPECT_EQ(host::readPlanes(clip->GetFrame(1, &env), vi).y, want[1].y);
    // Frame numbers start at 0, so the count itself is the first one that does not exist.
    EXPECT_FALSE(decoder->hasFrame(vi.num_frames));
    EXPECT_TRUE(decoder->hasFrame(vi.num_frames - 1));
  }
}

// Callers on several threads, each after its own frames, while the decoder
// runs ahead of them; the window is smaller than the spread of the frames
// asked for, so frames are also dropped and decoded again.
TEST_F(Decoder, ThreadsTakingFramesInAnyOrderGetEachFrame) {
  const std::string path = scratch.path("many.y4m");
  ASSERT_TRUE(testing::runFfmpeg(
      "-f lavfi -i testsrc2=size=24x16:rate=10 -frames:v 40 -pix_fmt yuv420p " + path, scratch));
  const std::vector<host::PlaneData> want = testing::decodeWithFfmpeg(path, 24, 16, scratch);
  ASSERT_EQ(want.size(), 40u);
  // With 64 the window is larger than the whole 40-frame clip; with 3 it is smaller than the
  // distance between the threads.
  for (int window : {3, 64}) {
    SCOPED_TRACE(window);
    auto* decoder = new DecoderClip(path, &env);
    const PClip clip = decoder;
    // Set before any thread starts, so that all of them work with the same window.
    decoder->setWindow(window, 2);
    const VideoInfo vi = clip->GetVideoInfo();
    constexpr int kThreads = 4;
    // Thread t takes frames t, t + 4, ...; odd threads from the end backwards.
    const auto frameOf = [](int t, int i) { return t % 2 ? 36 + t - 4 * i : t + 4 * i; };
    // Sized before the threads start; a thread appends to its own element only, so no lock is
    // needed.
    std::vector<std::vector<host::PlaneData>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          const int n = frameOf(t, i);
          // Leaving early makes this thread's list short, which the size check after the join
          // reports.
          if (!decoder->hasFrame(n)) return;
          got[t].push_back(host::readPlanes(clip->GetFrame(n, &env), vi));
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(got[t].size(), 10u) << "thread " << t;
      for (int i = 0; i < 10; ++i) {
        const int n = frameOf(t, i);
        EXPECT_EQ(got[t][i].y, want[n].y) << "frame " << n;
        EXPECT_EQ(got[t][i].u, want[n].u) << "frame " << n;
      }
    }
    EXPECT_FALSE(decoder->hasFrame(40));
  }
}

// What the filters would refuse frame by frame and cannot be converted to
// 8-bit 4:2:0 as it is read is refused at open: palettes, chroma subsampled
// further than 4:2:0, samples of unequal depths or of single bits.
TEST_F(Decoder, RefusesAtOpenWhatCannotBeConverted) {
  struct Case {
    const char* file;
    const char* format;
    const char* codec;
    const char* stored;  // as the file holds it
  };
  // An empty codec leaves the choice to ffmpeg, which goes by the file name's extension.
  const Case cases[] = {
      {"palette.png", "pal8", "", "pal8"},
      {"411.mkv", "yuv411p", "-c:v ffv1", "yuv411p"},
      {"410.mkv", "yuv410p", "-c:v ffv1", "yuv410p"},
      {"565.nut", "rgb565le", "-c:v rawvideo", "rgb565le"},
      {"mono.nut", "monow", "-c:v rawvideo", "monow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = scratch.path(c.file);
    ASSERT_TRUE(testing::runFfmpeg("-f lavfi -i testsrc2=size=6x4 -frames:v 1 -pix_fmt " +
                                       std::string(c.format) + " " + c.codec + " " + path,
                                   scratch));
    try {
      const PClip clip = new DecoderClip(path, &env);
      ADD_FAILURE() << "opened as pixel type " << clip->GetVideoInfo().pixel_type;
    } catch (const MediaError& e) {
      // The message must name the stored format, so that the user can tell what needs converting.
      EXPECT_EQ(std::string(e.what()),
                "'" + path + "' has pixel format " + c.stored +
                    ", which cannot be converted to 8-bit planar 4:2:0 as it is read; convert it "
                    "first, e.g. ffmpeg -i IN -pix_fmt yuv420p OUT.y4m");
    }
  }
}

TEST_F(Decoder, SeesTruncationTheY4mReaderHides) {
  const std::string full = scratch.path("full.y4m");
  ASSERT_TRUE(testing::runFfmpeg(
      "-f lavfi -i testsrc2=size=16x8:rate=10 -frames:v 3 -pix_fmt yuv420p " + full, scratch));
  std::vector<uint8_t> data = testing::readFile(full);
  // A frame takes 6 + 128 + 2 * 32 = 198 bytes, so cutting 10 shortens the last V plane alone.
  // Frames 0 and 1 stay whole, and the message must name frame 2.
  data.resize(data.size() - 10);
  const std::string cut = scratch.path("cut.y4m");
  ASSERT_NO_FATAL_FAILURE(testing::writeFile(cut, data));
  try {
    // The error must come from opening the clip, before a frame is asked for.
    DecoderClip clip(cut, &env);
    ADD_FAILURE() << "opened";
  } catch (const MediaError& e) {
    EXPECT_EQ(std::string(e.what()), "'" + cut + "' is truncated: frame 2 is incomplete");
  }
}

// FFmpeg logs the damage of one clip while another decodes on its own
// thread: neither the log nor the damage touches the other clip, and the
// damaged one decodes on, as ffmpeg does, to as many frames, the same each
// time. (FFV1's decoder reports none of this damage and leaves what it
// cannot decode of a frame as its buffer was, which ffmpeg shows as its own
// buffers held it: only the count is ffmpeg's.)
TEST_F(Decoder, DamageStaysWithItsOwnClip) {
  const std::string good = scratch.path("good.y4m");
  const std::string whole = scratch.path("whole.mkv");
  ASSERT_TRUE(testing::runFfmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 30 -pix_fmt yuv420p " + good, scratch));
  ASSERT_TRUE(testing::runFfmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 30 -pix_fmt yuv420p -c:v ffv1 " + whole,
      scratch));
  const std::vector<host::PlaneData> want = testing::decodeWithFfmpeg(good, 64, 48, scratch);
  ASSERT_EQ(want.size(), 30u);
  const std::string bad = scratch.path("bad.mkv");
  ASSERT_NO_FATAL_FAILURE(testing::writeFile(bad, testing::damaged(testing::readFile(whole))));
  const std::vector<host::PlaneData> wantBad = testing::decodedFramesOf(bad, 64, 48, scratch);
  // The damage must leave enough to decode, or equal counts below would prove little.
  ASSERT_GT(wantBad.size(), 10u);

  std::vector<host::PlaneData> firstBad;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const PClip clean = new DecoderClip(good, &env);
    // This and gotBad are written by the damaged clip's thread and read only after the join.
    std::string damage;
    std::vector<host::PlaneData> gotBad;
    std::thread damaged([&] {
      // An exception that left the thread function would terminate the whole program, so its text
      // is kept and compared with the empty string later.
      try {
        const PClip clip = new DecoderClip(bad, &env);
        gotBad = testing::pullAll(clip, &env);
      } catch (const std::exception& e) {
        damage = e.what();
      }
    });
    std::vector<host::PlaneData> got;
    // Decodes the good clip on this thread while the other works through the damaged one, so that
    // the two decoders overlap.
    for (int n = 0; n < 30; ++n) {
      got.push_back(host::readPlanes(clean->GetFrame(n, &env), clean->GetVideoInfo()));
    }
    damaged.join();
    EXPECT_EQ(testing::joined(got), testing::joined(want));
    // A later reader gives the frames the first gave.
    EXPECT_EQ(damage, "");
    EXPECT_EQ(gotBad.size(), wantBad.size());
    // The first round becomes the reference for the later ones, as ffmpeg's own pixels cannot
    // serve for the damaged frames.
    if (round == 0) firstBad = gotBad;
    EXPECT_EQ(testing::joined(gotBad), testing::joined(firstBad));
  }
}

TEST(SampleClip, IsDeterministicMovingAndKeyable) {
  host::HostEnvironment env;
  // The script below calls Vantrell, so the plugin has to be loaded into this environment first.
  env.LoadPlugin(VANTRELL_PLUGIN_PATH);
  // Two separate clips: frame 7 must depend on its number alone, and not on the instance or on
  // frames asked for earlier.
  const PClip a = new SampleClip(), b = new SampleClip();
  const VideoInfo& vi = a->GetVideoInfo();
  EXPECT_EQ(vi.width, 640);
  EXPECT_EQ(vi.height, 360);
  EXPECT_EQ(vi.num_frames, 100);
  EXPECT_TRUE(vi.Is(VideoInfo::CS_I420));
  const host::PlaneData f7 = host::readPlanes(a->GetFrame(7, &env), vi);
  const host::PlaneData f7again = host::readPlanes(b->GetFrame(7, &env), vi);
  const host::PlaneData f8 = host::readPlanes(a->GetFrame(8, &env), vi);
  EXPECT_EQ(testing::joined({f7}), testing::joined({f7again}));
  EXPECT_NE(f7.y, f8.y);
  EXPECT_NE(f7.u, f8.u) << "the subject moves, not only the grain";

  // The key of the main job takes most of the backdrop and none of the subject.
  const PClip mask =
      script::applyScript(env, a, script::parseScript("Vantrell(111, 107, 73, 20, 10)"));
  // The first, a middle and the last of the 100 frames, as the subject stands elsewhere in each.
  for (int n : {0, 50, 99}) {
    const host::PlaneData m = host::readPlanes(mask->GetFrame(n, &env), vi);
    size_t keyed = 0;
    // A mask sample of 255 counts as keyed. Of the 640 * 360 = 230400 samples, the limits below
    // allow roughly 161300 to 211900, so a mask that takes nothing or everything fails.
    for (uint8_t v : m.y) keyed += v == 255;
    const double share = static_cast<double>(keyed) / m.y.size();
    EXPECT_GT(share, 0.70) << "frame " << n;
    EXPECT_LT(share, 0.92) << "frame " << n;
  }
}

TEST(PngWriter, PutsSourceAndResultSideBySide) {
  ScratchDir scratch;
  host::HostEnvironment env;
  // White, black, red and the neutral grey, in studio range, each two chroma
  // samples wide, so that the middle of each is its own colour once chroma
  // is upsampled.
  std::vector<uint8_t> luma;
  // Four samples of each luma value make one 16-sample row; in 4:2:0 the two rows share a single
  // chroma row of eight samples.
  for (int row = 0; row < 2; ++row) {
    for (uint8_t y : {235, 16, 81, 126}) luma.insert(luma.end(), 4, y);
  }
  const PClip source = planeClip(
      16, 2,
      {host::PlaneData{
          luma, {128, 128, 128, 128, 90, 90, 128, 128}, {128, 128, 128, 128, 240, 240, 128, 128}}});
  const PClip result =
      planeClip(16, 2,
                {host::PlaneData{std::vector<uint8_t>(32, 16), std::vector<uint8_t>(8, 128),
                                 std::vector<uint8_t>(8, 128)}});
  const std::string path = scratch.path("pic.png");
  writeSideBySidePng(path, source->GetFrame(0, &env), source->GetVideoInfo(),
                     result->GetFrame(0, &env), result->GetVideoInfo(),
                     YuvColours{YuvMatrix::kBt601, false, ChromaSiting::kCentre});
  png_image image;
  const std::vector<uint8_t> rgb = testing::readPng(path, PNG_FORMAT_RGB, &image);
  // An assertion, because the pixel lookup below takes addresses inside this buffer.
  ASSERT_FALSE(rgb.empty());
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  ASSERT_EQ(w, 32);
  ASSERT_EQ(h, 2);
  // Rows are tightly packed at 3 bytes a pixel: x = 9 in row 1 starts at byte (32 + 9) * 3 = 123.
  auto pixel = [&](int x, int y) {
    const uint8_t* p = &rgb[(y * w + x) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(pixel(1, y), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(pixel(6, y), (std::vector<int>{0, 0, 0}));
    // Columns 9 and 10 are the middle of the red patch, columns 8 to 11. Its 8-bit studio values
    // do not convert to exactly 255, 0, 0, hence the small tolerance.
    for (int x : {9, 10}) {
      const std::vector<int> red = pixel(x, y);
      EXPECT_GE(red[0], 253);
      EXPECT_LE(red[1], 1);
      EXPECT_LE(red[2], 1);
    }
    // Studio luma 126 becomes (126 - 16) * 255 / 219, which rounds to 128.
    EXPECT_EQ(pixel(14, y), (std::vector<int>{128, 128, 128}));
    // The right half is the result clip, whose luma of 16 with neutral chroma is black.
    for (int x = 16; x < 32; ++x) EXPECT_EQ(pixel(x, y), (std::vector<int>{0, 0, 0}));
  }
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"pic.png"});
}

}  // namespace
}  // namespace vantrell::media
