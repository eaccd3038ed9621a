// The FFmpeg reader against ffmpeg's own in-order decode of clips the ffmpeg
// program makes: frame n is ffmpeg's frame n, or a refusal naming it.
#include "media/input/ffmpeg/ffmpeg_reader.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_environment.h"
#include "host/memory_clip.h"
#include "media/input/ffmpeg/decoder_clip.h"
#include "media/input/ffmpeg/index_cache.h"
#include "media_test_support.h"
#include "tests/support/one_cpu.h"
#include "tests/support/test_files.h"

namespace vantrell::media {
namespace {

using testing::fnv1a;
using testing::kFnvOffset;
using testing::OneCpu;
using testing::ScratchDir;
using testing::shellQuote;

constexpr int kWidth = 320, kHeight = 240;
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;

// Runs the ffmpeg program with `args`; its standard output, or nothing with
// *ok false.
std::string ffmpeg(const std::string& args, bool* ok) {
  const std::string line =
      shellQuote(FFMPEG_PROGRAM) + " -nostdin -v error -y " + args + " 2>/dev/null";
  std::string out;
  std::FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) {
    *ok = false;
    return out;
  }
  char chunk[1 << 16];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  *ok = pclose(pipe) == 0;
  return out;
}

// A clip of ffmpeg's test source, 320x240 at 25 frames a second.
void makeClip(const std::string& path, int frames, const std::string& encode) {
  bool ok = false;
  ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v " + std::to_string(frames) +
             " -pix_fmt yuv420p " + encode + " " + shellQuote(path),
         &ok);
  ASSERT_TRUE(ok) << path;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.flush()) << path;
}

// The byte position of the packet of frame n, by ffprobe's packets in
// presentation order.
long long packetOfFrame(const std::string& path, int n) {
  const std::string line = shellQuote(FFPROBE_PROGRAM) +
                           " -v error -select_streams v:0 -show_entries packet=pts,pos -of "
                           "csv=p=0 " +
                           shellQuote(path);
  std::FILE* pipe = popen(line.c_str(), "r");
  std::vector<std::pair<long long, long long>> packets;
  long long pts = 0, pos = 0;
  // A TS's lines end in a comma, and come with empty ones between them.
  char row[256];
  while (pipe && std::fgets(row, sizeof row, pipe)) {
    if (std::sscanf(row, "%lld,%lld", &pts, &pos) == 2) packets.emplace_back(pts, pos);
  }
  if (pipe) pclose(pipe);
  std::sort(packets.begin(), packets.end());
  return n < static_cast<int>(packets.size()) ? packets[static_cast<size_t>(n)].second : -1;
}

// The digests of the frames of ffmpeg's in-order decode of `path`, of
// `frameBytes` each.
std::vector<uint64_t> witness(const std::string& path, size_t frameBytes = kFrameBytes) {
  bool ok = false;
  const std::string raw = ffmpeg("-i " + shellQuote(path) +
                                     " -map 0:v:0 -fps_mode passthrough -f rawvideo "
                                     "-pix_fmt yuv420p -",
                                 &ok);
  EXPECT_TRUE(ok) << path;
  EXPECT_EQ(raw.size() % frameBytes, 0u) << path;
  std::vector<uint64_t> frames;
  for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
    frames.push_back(
        fnv1a(kFnvOffset, reinterpret_cast<const uint8_t*>(raw.data()) + at, frameBytes));
  }
  return frames;
}

class FfmpegReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CACHE_HOME", scratch_.path("cache").c_str(), 1); }

  uint64_t frameDigest(FfmpegReader& reader, int n) {
    const ReadFrame f = reader.read(n, &env_);
    if (!f.frame) ADD_FAILURE() << "frame " << n << " is past the end";
    return f.frame ? testing::visibleDigest(f.frame) : 0;
  }

  // An H.264 clip in MKV with B-frames, 40 bytes overwritten within the
  // packets of frames `damaged`, which the decoder conceals.
  std::string damagedClip(int frames, std::initializer_list<int> damaged) {
    const std::string clean = scratch_.path("clean.mkv");
    makeClip(clean, frames, "-c:v libx264 -g 25 -bf 3");
    std::string bytes = readBytes(clean);
    for (int n : damaged) {
      const long long at = packetOfFrame(clean, n);
      EXPECT_GT(at, 0) << n;
      if (at > 0) bytes.replace(static_cast<size_t>(at) + 40, 40, 40, 'Z');
    }
    const std::string path = scratch_.path("damaged.mkv");
    writeBytes(path, bytes);
    return path;
  }

  ScratchDir scratch_;
  host::HostEnvironment env_;
};

// The digests the cache keeps of the file's frames; 0 for a frame without one.
std::vector<uint64_t> keptDigests(const std::string& path) {
  const FfmpegReader reader(path);
  std::vector<uint64_t> digests;
  for (const IndexedFrame& e : reader.index().frames) digests.push_back(e.digested ? e.digest : 0);
  return digests;
}

const std::string kH264Gop25Clip = "-c:v libx264 -g 25 -bf 2";

// MPEG-4 with B-frames in AVI has no presentation timestamps, so going
// back opens it again; when that fails, the reader keeps the demuxer it had
// (a failed read then starts again from the first frame), and reads on once
// the file is back.
TEST_F(FfmpegReaderTest, ARewindThatCannotReopenLeavesTheReaderAsItWas) {
  const std::string path = scratch_.path("clip.avi");
  ASSERT_NO_FATAL_FAILURE(makeClip(path, 48, "-c:v mpeg4 -g 12 -bf 2"));
  const std::vector<uint64_t> frames = witness(path);
  ASSERT_EQ(frames.size(), 48u);

  FfmpegReader reader(path);
  ASSERT_FALSE(reader.seeks());
  ASSERT_FALSE(reader.seeksWithinSegments());
  for (int n = 0; n <= 20; ++n) ASSERT_EQ(frameDigest(reader, n), frames[n]) << n;
  const std::string away = scratch_.path("away.avi");
  std::filesystem::rename(path, away);
  for (int again = 0; again < 2; ++again) {
    try {
      reader.read(5, &env_);
      ADD_FAILURE() << "frame 5 read from a file that is gone";
    } catch (const MediaError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos) << e.what();
    }
  }
  std::filesystem::rename(away, path);
  EXPECT_EQ(frameDigest(reader, 21), frames[21]);
  EXPECT_EQ(frameDigest(reader, 5), frames[5]);
  EXPECT_EQ(frameDigest(reader, 6), frames[6]);
}

// An index whose counted segment does not line up with what the decoder
// gives (here one frame short, as where a decoder drops a picture) names no
// later frame: read through, the reader says so in one line and reads on in
// order, so each frame is still ffmpeg's, and keeps the index without
// segments for the readers after it.
TEST_F(FfmpegReaderTest, ASegmentThatDoesNotLineUpIsReadInOrder) {
  const std::string path = scratch_.path("clip.h264");
  ASSERT_NO_FATAL_FAILURE(makeClip(path, 150, "-c:v libx264 -g 50 -bf 2"));
  const std::vector<uint64_t> frames = witness(path);
  ASSERT_EQ(frames.size(), 150u);
  int stream = -1;
  {
    const FfmpegReader reader(path);
    ASSERT_TRUE(reader.seeksWithinSegments());
    stream = reader.index().stream;
  }
  std::optional<FrameIndex> index = KeptIndex(path, stream).load();
  ASSERT_TRUE(index.has_value());
  ASSERT_GT(index->segments.size(), 1u);
  ASSERT_TRUE(index->segments[0].counted);
  index->frames.erase(index->frames.begin() + 10);
  for (size_t s = 1; s < index->segments.size(); ++s) --index->segments[s].first;

  // Read through from the first frame; and from a seek back to the first
  // segment's start, on into the next.
  std::vector<int> inOrder(149);
  for (size_t i = 0; i < inOrder.size(); ++i) inOrder[i] = static_cast<int>(i);
  for (const std::vector<int>& plan : {inOrder, std::vector<int>{30, 20, 48, 49, 50, 100, 148}}) {
    KeptIndex(path, stream).store(*index);
    ::testing::internal::CaptureStderr();
    {
      FfmpegReader reader(path);
      ASSERT_TRUE(reader.seeksWithinSegments());
      for (int n : plan) {
        EXPECT_EQ(frameDigest(reader, n), frames[static_cast<size_t>(n)]) << "frame " << n;
      }
      EXPECT_FALSE(reader.seeksWithinSegments());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vantrell: '" + path +
                  "' is read in order from here on: between frames 0 and 48 its decoder gives "
                  "frames that its index does not hold there\n");
  }
  FfmpegReader again(path);
  EXPECT_FALSE(again.seeksWithinSegments());
  for (int n : {120, 60, 61}) {
    EXPECT_EQ(frameDigest(again, n), frames[static_cast<size_t>(n)]) << "frame " << n;
  }
}

// What reading frame n through `read` gives: its digest, or its refusal.
std::string outcome(const std::function<PVideoFrame()>& read) {
  try {
    return std::to_string(testing::visibleDigest(read()));
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The digests a 120-frame H.264 clip made at `path` and read through in
// order leaves in the cache, one for each frame.
std::vector<uint64_t> digestsReadInOrder(const std::string& path) {
  makeClip(path, 120, kH264Gop25Clip);
  {
    host::HostEnvironment env;
    FfmpegReader reader(path);
    for (int n = 0; n < reader.videoInfo().num_frames; ++n) reader.read(n, &env);
  }
  std::vector<uint64_t> digests = keptDigests(path);
  EXPECT_EQ(digests.size(), 120u);
  EXPECT_EQ(std::count(digests.begin(), digests.end(), 0u), 0);
  return digests;
}

// A clip reads ahead and takes a frame's digest on the thread that takes
// the frame: callers on several threads, each taking every fourth frame,
// leave the digests a direct read in order leaves.
TEST_F(FfmpegReaderTest, DigestsTakenOnTheCallersThreadsAreTheInOrderOnes) {
  const std::string path = scratch_.path("clip.mp4");
  std::vector<uint64_t> inOrder;
  ASSERT_NO_FATAL_FAILURE(inOrder = digestsReadInOrder(path));

  ::setenv("XDG_CACHE_HOME", scratch_.path("other-cache").c_str(), 1);
  {
    DecoderClip clip(path, &env_);
    // Every frame read once, in order: none is reached by a seek.
    clip.setWindow(128, 4);
    constexpr int kCallers = 4;
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int n = t; n < 120; n += kCallers) clip.GetFrame(n, &env_);
      });
    }
    for (std::thread& caller : callers) caller.join();
  }
  EXPECT_EQ(keptDigests(path), inOrder);
}

// Frames decoded in order from the first on the way to a later one leave
// their digests as given frames do; those decoded after a seek leave none,
// since they are not what the in-order decode gives where the file is
// damaged.
TEST_F(FfmpegReaderTest, FramesPassedOverInOrderLeaveTheirDigests) {
  const std::string path = scratch_.path("clip.mp4");
  std::vector<uint64_t> inOrder;
  ASSERT_NO_FATAL_FAILURE(inOrder = digestsReadInOrder(path));

  ::setenv("XDG_CACHE_HOME", scratch_.path("other-cache").c_str(), 1);
  {
    FfmpegReader reader(path);
    frameDigest(reader, 0);
    frameDigest(reader, 20);  // decoding on from frame 0
    frameDigest(reader, 60);  // by a seek to frame 50
  }
  const std::vector<uint64_t> kept = keptDigests(path);
  ASSERT_EQ(kept.size(), 120u);
  for (size_t n = 0; n < kept.size(); ++n) {
    if (n <= 20) {
      EXPECT_EQ(kept[n], inOrder[n]) << "frame " << n;
    } else {
      EXPECT_EQ(kept[n], 0u) << "frame " << n;
    }
  }
}

// A damaged TS whose timestamps contradict its decoder's order (a fuzzer's
// find): read in order to frame 5, then by another reader from frame 15,
// which counts the frames again in the decoder's order on its way, and back.
// Its picture 5, an IDR picture with slices the decoder conceals, comes out
// otherwise decoded from itself than after frame 4, and with frame threads
// the decoder does not flag it: the digests left on the way catch it.
TEST_F(FfmpegReaderTest, AConcealedPictureSoughtAfterARecountIsTheInOrderOne) {
  const std::string path =
      VANTRELL_SOURCE_DIR "/fuzz/corpus/input/ts-h264-damaged-idr-recounted.ts";
  const std::vector<uint64_t> frames = witness(path, 64 * 48 * 3 / 2);
  ASSERT_EQ(frames.size(), 16u);
  ::testing::internal::CaptureStderr();
  {
    FfmpegReader reader(path);
    for (int n = 0; n <= 5; ++n) EXPECT_EQ(frameDigest(reader, n), frames[n]) << n;
  }
  {
    FfmpegReader reader(path);
    // Its last frames, of the damaged packets, the decoder conceals from
    // what its buffers held before: they differ from run to run.
    frameDigest(reader, 15);
    for (int n : {0, 5, 5, 4, 5}) EXPECT_EQ(frameDigest(reader, n), frames[n]) << n;
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("its frames are counted in that order"),
            std::string::npos);
}

// The frames whose damage the decoder concealed, as the reader names them
// when it closes, after reading `path` in order.
std::string concealedFramesSaid(const std::string& path, host::HostEnvironment* env) {
  ::testing::internal::CaptureStderr();
  {
    FfmpegReader reader(path);
    for (int n = 0; n < reader.videoInfo().num_frames; ++n) reader.read(n, env);
  }
  std::istringstream err(::testing::internal::GetCapturedStderr());
  for (std::string line; std::getline(err, line);) {
    if (line.find("concealed them") != std::string::npos) return line;
  }
  return "";
}

// An H.264 clip with B-frames, five of its pictures damaged: the decoder's
// frame threads give most pictures out through another thread than the one
// that decoded them, and flag their damage only on the one that did; the
// reader names the same frames on one CPU as on all of them.
TEST_F(FfmpegReaderTest, ConcealedFramesAreNamedAlikeOnAnyCpuCount) {
  const std::string path = damagedClip(60, {10, 20, 33, 41, 47});

  const std::string onAll = concealedFramesSaid(path, &env_);
  EXPECT_NE(onAll.find("may be damaged at frames 10, 20, 33, 41, 47: "), std::string::npos)
      << onAll;
  const OneCpu one;
  ::setenv("XDG_CACHE_HOME", scratch_.path("cache-one-cpu").c_str(), 1);
  EXPECT_EQ(concealedFramesSaid(path, &env_), onAll);
}

// Digests taken on all CPUs, where the decoder conceals a damaged picture
// otherwise than on one, are not held against frames decoded on one CPU:
// those are ffmpeg's frames on one CPU, read in order and sought, where
// they were refused as "cannot be reproduced".
TEST_F(FfmpegReaderTest, DigestsOfAnotherThreadCountAreTakenAgain) {
  const std::string path = damagedClip(60, {20, 41});
  ::testing::internal::CaptureStderr();
  {
    FfmpegReader reader(path);
    for (int n = 0; n < reader.videoInfo().num_frames; ++n) frameDigest(reader, n);
  }
  const OneCpu one;
  const std::vector<uint64_t> frames = witness(path);
  ASSERT_EQ(frames.size(), 60u);
  {
    FfmpegReader reader(path);
    for (int n = 0; n < 60; ++n) EXPECT_EQ(frameDigest(reader, n), frames[n]) << n;
  }
  for (int n : {45, 21, 50}) {
    FfmpegReader alone(path);
    EXPECT_EQ(frameDigest(alone, n), frames[n]) << n << " alone";
  }
  ::testing::internal::GetCapturedStderr();
}

// A frame that does not match the digest the cache keeps is refused alike,
// read directly or through a clip whose callers take its digest; the
// frames around it are given.
TEST_F(FfmpegReaderTest, AFrameUnlikeItsDigestIsRefusedAlikeOnTheCallersThreads) {
  const std::string path = scratch_.path("clip.mp4");
  ASSERT_NO_FATAL_FAILURE(makeClip(path, 60, kH264Gop25Clip));
  std::vector<uint64_t> frames;
  int stream = -1;
  {
    FfmpegReader reader(path);
    stream = reader.index().stream;
    for (int n = 0; n < reader.videoInfo().num_frames; ++n) {
      frames.push_back(frameDigest(reader, n));
    }
  }
  const KeptIndex kept(path, stream);
  std::optional<FrameIndex> index = kept.load();
  ASSERT_TRUE(index && index->frames.size() == 60u && index->frames[30].digested);
  index->frames[30].digest ^= 1;
  kept.store(*index);

  // In order from the first frame, as a run from the start reads.
  std::vector<std::string> direct;
  {
    FfmpegReader reader(path);
    for (int n = 0; n <= 32; ++n) {
      direct.push_back(outcome([&] { return reader.read(n, &env_).frame; }));
    }
  }
  std::vector<std::string> ahead;
  {
    DecoderClip clip(path, &env_);
    std::thread caller([&] {
      for (int n = 0; n <= 32; ++n) {
        ahead.push_back(outcome([&] { return clip.GetFrame(n, &env_); }));
      }
    });
    caller.join();
  }
  ASSERT_EQ(direct.size(), 33u);
  EXPECT_EQ(ahead, direct);
  for (int n = 0; n <= 32; ++n) {
    if (n == 30) continue;
    EXPECT_EQ(direct[static_cast<size_t>(n)], std::to_string(frames[static_cast<size_t>(n)])) << n;
  }
  EXPECT_EQ(direct[30].rfind("frame 30 of '", 0), 0u) << direct[30];
  EXPECT_NE(direct[30].find("cannot be reproduced"), std::string::npos) << direct[30];
}

// The digest a reader keeps of a frame is the XXH3 of its visible bytes,
// plane after plane, row after row, whatever the padding between rows: the
// digest the cache keeps from earlier runs.
TEST_F(FfmpegReaderTest, AFramesDigestIsTheXxh3OfItsVisibleBytes) {
  for (const std::string size : {"320x240", "330x186"}) {
    SCOPED_TRACE(size);
    const std::string path = scratch_.path("clip-" + size + ".mp4");
    bool ok = false;
    ffmpeg("-f lavfi -i testsrc2=size=" + size +
               ":rate=25 -frames:v 12 -pix_fmt yuv420p -c:v libx264 -g 6 -bf 2 " + shellQuote(path),
           &ok);
    ASSERT_TRUE(ok);
    std::vector<uint64_t> digests;
    {
      FfmpegReader reader(path);
      for (int n = 0; n < reader.videoInfo().num_frames; ++n) {
        const PVideoFrame f = reader.read(n, &env_).frame;
        ASSERT_TRUE(f) << n;
        std::string bytes;
        for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
          const uint8_t* row = f->GetReadPtr(plane);
          for (int y = 0; y < f->GetHeight(plane); ++y, row += f->GetPitch(plane)) {
            bytes.append(reinterpret_cast<const char*>(row),
                         static_cast<size_t>(f->GetRowSize(plane)));
          }
        }
        digests.push_back(XXH3_64bits(bytes.data(), bytes.size()));
      }
    }
    ASSERT_EQ(digests.size(), 12u);
    EXPECT_EQ(keptDigests(path), digests);
  }
}

// FFV1's decoder flags no damage and leaves what it cannot decode of a
// damaged frame as its buffer was: a second run, whose decoder gets other
// buffers from the pool, holding every frame where the first let each go at
// once, gives the same frames, which match the digests the first left.
TEST_F(FfmpegReaderTest, ADamagedFfv1FrameIsTheSameWhicheverBuffersItGets) {
  const std::string whole = scratch_.path("whole.mkv");
  ASSERT_NO_FATAL_FAILURE(makeClip(whole, 30, "-c:v ffv1"));
  const std::string path = scratch_.path("bad.mkv");
  ASSERT_NO_FATAL_FAILURE(testing::writeFile(path, testing::damaged(testing::readFile(whole))));
  std::vector<std::string> first;
  {
    FfmpegReader reader(path);
    for (int n = 0; n < reader.videoInfo().num_frames; ++n) {
      first.push_back(outcome([&] { return reader.read(n, &env_).frame; }));
    }
  }
  ASSERT_GT(first.size(), 10u);
  std::vector<std::string> again;
  std::vector<PVideoFrame> held;
  {
    FfmpegReader reader(path);
    for (int n = 0; n < reader.videoInfo().num_frames; ++n) {
      again.push_back(outcome([&] {
        held.push_back(reader.read(n, &env_).frame);
        return held.back();
      }));
    }
  }
  EXPECT_EQ(again, first);
}

// A JPEG cut short within its coded data is a picture, as ffmpeg counts
// it, whose decoder makes its first rows and leaves the rest as its buffer
// was, which ffmpeg shows as whatever its memory held: the reader gives the
// rest cleared, the same in order, alone, after another frame, on one CPU
// and whichever buffers the decoder gets; every other frame is ffmpeg's.
TEST_F(FfmpegReaderTest, AJpegCutShortIsTheSameFromAnyStartWhicheverBuffersItGets) {
  bool ok = false;
  const std::string pictures = shellQuote(scratch_.path("i%03d.jpg"));
  ffmpeg(
      "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 30 -pix_fmt yuvj420p -q:v 3 "
      "-f image2 " +
          pictures,
      &ok);
  ASSERT_TRUE(ok);
  const std::string cut = scratch_.path("i011.jpg");
  const std::string jpeg = readBytes(cut);
  ASSERT_GT(jpeg.size(), 4000u);
  ASSERT_NO_FATAL_FAILURE(writeBytes(cut, jpeg.substr(0, jpeg.size() / 2)));
  const std::string path = scratch_.path("cut.avi");
  ffmpeg("-framerate 25 -i " + pictures + " -c copy " + shellQuote(path), &ok);
  ASSERT_TRUE(ok);
  // Full range, as the reader gives it.
  const std::string raw =
      ffmpeg("-i " + shellQuote(path) + " -fps_mode passthrough -f rawvideo -", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(raw.size(), 30 * kFrameBytes);
  const auto ffmpegs = [&](int n) {
    return fnv1a(kFnvOffset, reinterpret_cast<const uint8_t*>(raw.data()) + n * kFrameBytes,
                 kFrameBytes);
  };
  constexpr int kCut = 10;
  uint64_t cutDigest = 0;
  {
    FfmpegReader reader(path);
    ASSERT_EQ(reader.videoInfo().num_frames, 30);
    for (int n = 0; n < 30; ++n) {
      const PVideoFrame f = reader.read(n, &env_).frame;
      ASSERT_TRUE(f) << n;
      if (n != kCut) {
        EXPECT_EQ(testing::visibleDigest(f), ffmpegs(n)) << n;
        continue;
      }
      cutDigest = testing::visibleDigest(f);
      const uint8_t* y = f->GetReadPtr(PLANAR_Y);
      for (int row = 0; row < 16; ++row) {
        EXPECT_EQ(
            std::string(reinterpret_cast<const char*>(y) + row * f->GetPitch(PLANAR_Y), kWidth),
            raw.substr(kCut * kFrameBytes + row * kWidth, kWidth))
            << "row " << row << " is made";
        const uint8_t* last = y + (kHeight - 1 - row) * f->GetPitch(PLANAR_Y);
        EXPECT_EQ(std::count(last, last + kWidth, 0), kWidth) << "row " << kHeight - 1 - row;
      }
    }
  }
  std::vector<PVideoFrame> held;
  {
    FfmpegReader reader(path);
    for (int n = 0; n < 30; ++n) {
      held.push_back(reader.read(n, &env_).frame);
      ASSERT_TRUE(held.back()) << n;
      EXPECT_EQ(testing::visibleDigest(held.back()), n == kCut ? cutDigest : ffmpegs(n)) << n;
    }
  }
  FfmpegReader sought(path);
  for (int n : {kCut, 25, kCut, kCut + 1, kCut}) {
    EXPECT_EQ(frameDigest(sought, n), n == kCut ? cutDigest : ffmpegs(n)) << n;
  }
  const OneCpu one;
  FfmpegReader onOne(path);
  for (int n : {27, kCut, 3}) {
    EXPECT_EQ(frameDigest(onOne, n), n == kCut ? cutDigest : ffmpegs(n)) << n;
  }
}

// Files people have: cut, captured, damaged, cut short. Each is made from a
// clip of 200 frames.
struct FileCase {
  const char* name;
  const char* source;  // the clip, encoded by ffmpeg with `encode`
  std::string encode;
  const char* file;
  // Makes `file` from the source clip.
  std::function<void(const std::string& source, const std::string& file)> make;
  // Holds damage the decoder conceals. On frame threads ffmpeg's own
  // decode of such frames differs from run to run, so ffmpeg's frames are
  // compared on one CPU; on many, a frame reached by a seek is its in-order
  // frame or refused.
  bool concealed = false;
  // Its timestamps cannot tell its frames apart as a whole (none, a jump
  // back, a repeat): frames are sought within its segments.
  bool segmented = false;
  // ffmpeg's last frame is no picture: the end of the file left nothing of
  // it the decoder can show, and ffmpeg shows whatever its memory held. The
  // reader's last frame is then the source clip's picture there, which the
  // file holds whole.
  bool lastIsNoPicture = false;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

void cutWithFfmpeg(const std::string& from, const std::string& to, const char* at) {
  bool ok = false;
  ffmpeg(std::string("-ss ") + at + " -i " + shellQuote(from) + " -c copy " + shellQuote(to), &ok);
  ASSERT_TRUE(ok) << to;
}

void copyWithFfmpeg(const std::string& from, const std::string& to) {
  bool ok = false;
  ffmpeg("-i " + shellQuote(from) + " -c copy " + shellQuote(to), &ok);
  ASSERT_TRUE(ok) << to;
}

constexpr size_t kTsPacket = 188;

const std::string kOpenGopH264 = "-c:v libx264 -x264-params keyint=50:bframes=3:open-gop=1";
const std::string kCraHevc =
    "-c:v libx265 -x265-params open-gop=1:keyint=50:bframes=4:log-level=error";
const std::string kMpeg2OpenGop = "-c:v mpeg2video -g 15 -bf 2";
const std::string kH264 = "-c:v libx264 -g 50 -bf 2";

const std::string kH264Gop25 = "-c:v libx264 -g 25 -bf 2";

// The first clip and 100 frames of another source after it, joined by the
// concat demuxer: `outpoint` (empty for none) ends the first clip early and
// `options` go to the stream copy.
void joinByConcat(const std::string& first, const std::string& file, const std::string& outpoint,
                  const std::string& options) {
  const std::string dir = std::filesystem::path(first).parent_path().string();
  const std::string second = dir + "/b.ts";
  bool ok = false;
  ffmpeg("-f lavfi -i mandelbrot=size=320x240:rate=25 -frames:v 100 -pix_fmt yuv420p " +
             kH264Gop25 + " " + shellQuote(second),
         &ok);
  ASSERT_TRUE(ok) << second;
  const std::string list = dir + "/list.txt";
  writeBytes(list, "file '" + first + "'\n" +
                       (outpoint.empty() ? "" : "outpoint " + outpoint + "\n") + "file '" + second +
                       "'\n");
  ffmpeg("-f concat -safe 0 -i " + shellQuote(list) + " -c copy " + options + shellQuote(file),
         &ok);
  ASSERT_TRUE(ok) << file;
}

void concatJoin(const std::string& first, const std::string& file) {
  joinByConcat(first, file, "2.5", "");
}

// The first clip with 100 frames of another source after it, as `cat`
// joins two recordings: the second's timestamps start again.
void catJoin(const std::string& first, const std::string& file) {
  const std::string second = std::filesystem::path(first).parent_path().string() + "/b.ts";
  bool ok = false;
  ffmpeg("-f lavfi -i mandelbrot=size=320x240:rate=25 -frames:v 100 -pix_fmt yuv420p " +
             kH264Gop25 + " " + shellQuote(second),
         &ok);
  ASSERT_TRUE(ok) << second;
  writeBytes(file, readBytes(first) + readBytes(second));
}

// Two recordings joined by cat, the second with TS packets lost: where the
// split file's segment knows its frames by their timestamps, the frames
// whose packets the container marks as possibly corrupt are said to be at
// the second recording's own such frames, after the first's frames.
TEST_F(FfmpegReaderTest, ContainerDamageInATimedSegmentIsSaidAtItsFrames) {
  const std::string first = scratch_.path("a.ts"), second = scratch_.path("b.ts");
  ASSERT_NO_FATAL_FAILURE(makeClip(first, 100, kH264Gop25));
  ASSERT_NO_FATAL_FAILURE(makeClip(second, 100, kH264Gop25));
  std::string bytes = readBytes(second);
  bytes.erase(bytes.size() / kTsPacket / 2 * kTsPacket, 5 * kTsPacket);
  const std::string damaged = scratch_.path("damaged.ts");
  ASSERT_NO_FATAL_FAILURE(writeBytes(damaged, bytes));
  // Those of the second recording, from its first frame.
  const auto damagedFrames = [](const FfmpegReader& reader, int from) {
    std::vector<int> frames;
    for (size_t i = static_cast<size_t>(from); i < reader.index().frames.size(); ++i) {
      if (reader.index().frames[i].damaged) frames.push_back(static_cast<int>(i) - from);
    }
    return frames;
  };
  ::testing::internal::CaptureStderr();
  std::vector<int> alone;
  {
    const FfmpegReader reader(damaged);
    ASSERT_TRUE(reader.seeks());
    alone = damagedFrames(reader, 0);
  }
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(alone.size(), 1u);
  const std::string joined = scratch_.path("joined.ts");
  ASSERT_NO_FATAL_FAILURE(writeBytes(joined, readBytes(first) + bytes));
  ::testing::internal::CaptureStderr();
  {
    const FfmpegReader reader(joined);
    ASSERT_TRUE(reader.seeksWithinSegments());
    ASSERT_FALSE(reader.index().segments.back().counted);
    EXPECT_EQ(damagedFrames(reader, 100), alone);
  }
  // The join itself breaks the first recording's last packet.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("joined.ts' may be damaged at frames "), std::string::npos) << err;
  EXPECT_NE(err.find(" " + std::to_string(alone[0] + 100) +
                     ": its container marks their packets as possibly corrupt; decoding on"),
            std::string::npos)
      << err;
}

// A packet the decoder gives no picture of (an MJPEG picture of zeros) is
// no frame, as ffmpeg counts them: the frames after it are numbered on
// without it, read in order or sought, and the timestamps stay trusted.
TEST_F(FfmpegReaderTest, APacketTheDecoderGivesNoPictureOfIsNoFrame) {
  const std::string clean = scratch_.path("clean.mp4");
  ASSERT_NO_FATAL_FAILURE(makeClip(clean, 60, "-pix_fmt yuvj420p -c:v mjpeg"));
  std::vector<uint64_t> frames;
  {
    FfmpegReader reader(clean);
    for (int n = 0; n < 60; ++n) frames.push_back(frameDigest(reader, n));
  }
  const long long from = packetOfFrame(clean, 30), to = packetOfFrame(clean, 31);
  ASSERT_GT(from, 0);
  ASSERT_GT(to, from);
  std::string bytes = readBytes(clean);
  bytes.replace(static_cast<size_t>(from), static_cast<size_t>(to - from),
                static_cast<size_t>(to - from), '\0');
  const std::string path = scratch_.path("damaged.mp4");
  ASSERT_NO_FATAL_FAILURE(writeBytes(path, bytes));
  ASSERT_EQ(witness(path).size(), 59u) << "ffmpeg's count";
  frames.erase(frames.begin() + 30);
  FfmpegReader inOrder(path);
  ASSERT_EQ(inOrder.videoInfo().num_frames, 59);
  for (int n = 0; n < 59; ++n) {
    EXPECT_EQ(frameDigest(inOrder, n), frames[static_cast<size_t>(n)]) << n;
  }
  EXPECT_TRUE(inOrder.seeks());
  FfmpegReader sought(path);
  for (int n : {45, 30, 29, 31, 30, 2, 58}) {
    EXPECT_EQ(frameDigest(sought, n), frames[static_cast<size_t>(n)]) << n;
  }
  EXPECT_TRUE(sought.seeks());
}

// A TS whose one MPEG-2 packet the end cut short, with nothing in it the
// decoder can show: ffmpeg gives a frame of whatever its memory held. The
// index counts no frames, so the file is refused as holding none, indexed
// afresh and from the cache alike, not read as a clip of unknown length.
TEST_F(FfmpegReaderTest, AFileWhoseOnlyFrameIsCutShortEmptyHoldsNoFrames) {
  const std::string path =
      VANTRELL_SOURCE_DIR "/fuzz/corpus/input/ts-mpeg2-only-frame-cut-empty.ts";
  for (const char* pass : {"indexed", "from the cache"}) {
    try {
      FfmpegReader reader(path);
      ADD_FAILURE() << pass << ": opened, " << reader.videoInfo().num_frames << " frames";
    } catch (const MediaError& e) {
      EXPECT_NE(std::string(e.what()).find("holds no video frames"), std::string::npos)
          << pass << ": " << e.what();
    }
  }
}

// A damaged H.264 TS whose timestamps repeat: the seek by time to its last
// sync point lands past it, so what the decoder makes of the last packet
// (a frame, which ffmpeg shows) is unknown, not "none". Every frame is
// ffmpeg's, read in order and sought alone, and there are as many; on one
// CPU, as the damage is concealed otherwise on another number of threads.
TEST_F(FfmpegReaderTest, ALastPacketWhoseSyncPointASeekMissesIsAFrame) {
  const OneCpu one;
  const std::string path =
      VANTRELL_SOURCE_DIR "/fuzz/corpus/input/ts-h264-repeated-times-last-packet-a-frame.ts";
  const std::vector<host::PlaneData> frames = testing::decodedFramesOf(path, 64, 48, scratch_);
  ASSERT_EQ(frames.size(), 3u);
  const auto expectFrame = [&](FfmpegReader& reader, int n) {
    const ReadFrame f = reader.read(n, &env_);
    ASSERT_TRUE(f.frame) << n;
    const host::PlaneData planes = host::readPlanes(f.frame, reader.videoInfo());
    const host::PlaneData& ffmpegs = frames[static_cast<size_t>(n)];
    EXPECT_TRUE(planes.y == ffmpegs.y && planes.u == ffmpegs.u && planes.v == ffmpegs.v) << n;
  };
  ::testing::internal::CaptureStderr();
  {
    FfmpegReader inOrder(path);
    EXPECT_EQ(inOrder.videoInfo().num_frames, 3);
    for (int n = 0; n < 3; ++n) expectFrame(inOrder, n);
  }
  for (int n : {2, 0, 1}) {
    ::setenv("XDG_CACHE_HOME", scratch_.path("cache" + std::to_string(n)).c_str(), 1);
    FfmpegReader alone(path);
    expectFrame(alone, n);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("is cut short"), std::string::npos) << err;
}

// A clip without B-frames and then one with them, joined by the concat
// demuxer with each packet's decoding time as its presentation time: the
// first packets come out of the decoder in timestamp order, later ones do
// not.
void laterBFramesJoin(const std::string& first, const std::string& file) {
  joinByConcat(first, file, "", "-bsf:v setts=pts=DTS ");
}

const std::string kH264WithoutBFrames = "-c:v libx264 -g 50 -bf 0";

// Such a file passes the check of its first packets. A seek into its later
// stretch, each with an empty cache, meets frames out of the order of their
// timestamps on its way, counts them instead and gives ffmpeg's frame; the
// index stays counted for the readers after it.
TEST_F(FfmpegReaderTest, ASeekThatMeetsFramesOutOfTimestampOrderCountsThem) {
  const std::string first = scratch_.path("a.ts");
  ASSERT_NO_FATAL_FAILURE(makeClip(first, 100, kH264WithoutBFrames));
  const std::string path = scratch_.path("joined.ts");
  ASSERT_NO_FATAL_FAILURE(laterBFramesJoin(first, path));
  const std::vector<uint64_t> frames = witness(path);
  ASSERT_EQ(frames.size(), 200u);
  // Just after the stretch's first IDR picture, and within later GOPs.
  for (int n : {101, 102, 103, 151, 198}) {
    ::setenv("XDG_CACHE_HOME", scratch_.path("cache" + std::to_string(n)).c_str(), 1);
    FfmpegReader alone(path);
    EXPECT_TRUE(alone.seeks()) << n;
    EXPECT_EQ(frameDigest(alone, n), frames[static_cast<size_t>(n)]) << n;
    EXPECT_FALSE(alone.seeks()) << n;
    EXPECT_EQ(frameDigest(alone, 60), frames[60]) << "after " << n;
    const FfmpegReader later(path);
    EXPECT_FALSE(later.seeks()) << n;
    EXPECT_TRUE(later.seeksWithinSegments()) << n;
    EXPECT_EQ(later.videoInfo().num_frames, 200) << n;
  }
}

// Counted again in the decoder's order, a file cut short is said so once,
// as it is opened.
TEST_F(FfmpegReaderTest, AFileCountedAgainIsSaidCutShortOnce) {
  const std::string first = scratch_.path("a.ts");
  ASSERT_NO_FATAL_FAILURE(makeClip(first, 100, kH264WithoutBFrames));
  const std::string whole = scratch_.path("joined.mp4");
  ASSERT_NO_FATAL_FAILURE(
      joinByConcat(first, whole, "", "-bsf:v setts=pts=DTS -movflags +faststart "));
  const std::string bytes = readBytes(whole);
  const std::string path = scratch_.path("cut-short.mp4");
  ASSERT_NO_FATAL_FAILURE(writeBytes(path, bytes.substr(0, bytes.size() - 700)));
  ::testing::internal::CaptureStderr();
  {
    FfmpegReader alone(path);
    frameDigest(alone, 151);
    EXPECT_FALSE(alone.seeks());
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("counted in that order"), std::string::npos) << said;
  size_t lines = 0;
  for (size_t at = said.find("is cut short"); at != std::string::npos;
       at = said.find("is cut short", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << said;
}

const FileCase kFiles[] = {
    // Open GOPs cut by stream copy start with leading pictures that refer
    // to pictures before the cut: ffmpeg shows none of them.
    {"H264OpenGopCutTs", "src.ts", kOpenGopH264, "cut.ts",
     [](const std::string& s, const std::string& f) { cutWithFfmpeg(s, f, "2.1"); }},
    {"HevcCraCutTs", "src.ts", kCraHevc, "cut.ts",
     [](const std::string& s, const std::string& f) { cutWithFfmpeg(s, f, "2.1"); }},
    {"HevcCraCutMkv", "src.ts", kCraHevc, "cut.mkv",
     [](const std::string& s, const std::string& f) { cutWithFfmpeg(s, f, "2.1"); }},
    {"Mpeg2OpenGopCutTs", "src.ts", kMpeg2OpenGop, "cut.ts",
     [](const std::string& s, const std::string& f) { cutWithFfmpeg(s, f, "1.1"); }},
    // Without timestamps to know frames by, the leading pictures the
    // decoder drops leave only the count to get wrong.
    {"Mpeg2OpenGopCutMpg", "src.ts", kMpeg2OpenGop, "cut.mpg",
     [](const std::string& s, const std::string& f) { cutWithFfmpeg(s, f, "1.1"); }},
    {"Mpeg2OpenGopCutM2v", "src.ts", kMpeg2OpenGop, "cut.m2v",
     [](const std::string& s, const std::string& f) { cutWithFfmpeg(s, f, "1.1"); }},
    {"HevcCraCutRawHevc", "src.ts", kCraHevc, "cut.hevc",
     [](const std::string& s, const std::string& f) { cutWithFfmpeg(s, f, "2.1"); }},
    {"H264OpenGopCutRawH264", "src.ts", kOpenGopH264, "cut.h264",
     [](const std::string& s, const std::string& f) { cutWithFfmpeg(s, f, "2.1"); }},
    // A capture that starts within a GOP, its first pictures' references
    // never sent.
    {"TsCaptureFromMidStream", "src.ts", kH264, "capture.ts",
     [](const std::string& s, const std::string& f) {
       const std::string bytes = readBytes(s);
       writeBytes(f, bytes.substr(bytes.size() / kTsPacket / 3 * kTsPacket));
     }},
    {"HevcTsCaptureFromMidStream", "src.ts", kCraHevc, "capture.ts",
     [](const std::string& s, const std::string& f) {
       const std::string bytes = readBytes(s);
       writeBytes(f, bytes.substr(bytes.size() / kTsPacket / 3 * kTsPacket));
     }},
    {"TsWithDroppedPackets", "src.ts", kH264, "dropped.ts",
     [](const std::string& s, const std::string& f) {
       std::string bytes = readBytes(s);
       const size_t at = bytes.size() / kTsPacket / 2 * kTsPacket;
       bytes.erase(at, 5 * kTsPacket);
       writeBytes(f, bytes);
     },
     true},
    // Two recordings joined by the concat demuxer, the first cut at 2.5 s,
    // within a GOP: its frames after the cut are decoded and never shown.
    {"ConcatJoinMkv", "a.ts", kH264Gop25, "joined.mkv", concatJoin, false, true},
    {"ConcatJoinMp4", "a.ts", kH264Gop25, "joined.mp4", concatJoin, false, true},
    {"ConcatJoinTs", "a.ts", kH264Gop25, "joined.ts", concatJoin, false, true},
    // Recordings cut short.
    {"TruncatedMkv", "src.mkv", kH264, "cut-short.mkv",
     [](const std::string& s, const std::string& f) {
       const std::string bytes = readBytes(s);
       writeBytes(f, bytes.substr(0, bytes.size() * 55 / 100));
     }},
    // Cut within an MPEG-2 picture, which ffmpeg shows concealed.
    {"TruncatedMpeg2Mp4", "src.mp4", kMpeg2OpenGop + " -movflags +faststart", "cut-short.mp4",
     [](const std::string& s, const std::string& f) {
       const std::string bytes = readBytes(s);
       writeBytes(f, bytes.substr(0, bytes.size() * 55 / 100));
     }},
    // Cut 668 bytes into frame 96's packet, whose picture, the last in
    // decoding order, then has no slice the decoder can decode.
    {"TruncatedMpeg2Mp4WithNothingOfItsLastPicture", "src.mp4",
     kMpeg2OpenGop + " -movflags +faststart", "cut-short.mp4",
     [](const std::string& s, const std::string& f) {
       const long long at = packetOfFrame(s, 96);
       ASSERT_GT(at, 0);
       writeBytes(f, readBytes(s).substr(0, static_cast<size_t>(at) + 668));
     },
     false, false, true},
    // A TS says nothing of its last packet being cut short: two TS packets
    // of frame 150's picture are too few to show it.
    {"TruncatedHevcTs", "src.ts", kCraHevc, "cut-short.ts",
     [](const std::string& s, const std::string& f) {
       const long long at = packetOfFrame(s, 150);
       ASSERT_GT(at, 0);
       writeBytes(f, readBytes(s).substr(0, static_cast<size_t>(at) + 2 * kTsPacket));
     }},
    // The same in H.264, whose pictures before the cut no other refers to
    // are passed over in finding what the decoder makes of it.
    {"TruncatedH264Ts", "src.ts", kH264, "cut-short.ts",
     [](const std::string& s, const std::string& f) {
       const long long at = packetOfFrame(s, 150);
       ASSERT_GT(at, 0);
       writeBytes(f, readBytes(s).substr(0, static_cast<size_t>(at) + 2 * kTsPacket));
     },
     true},
    // The same MP4, cut short, copied into a TS, which keeps the last
    // packet as it was and says nothing of it.
    {"TruncatedMpeg2TsWithNothingOfItsLastPicture", "src.mp4",
     kMpeg2OpenGop + " -movflags +faststart", "cut-short.ts",
     [](const std::string& s, const std::string& f) {
       const long long at = packetOfFrame(s, 96);
       ASSERT_GT(at, 0);
       const std::string cut = s + ".cut.mp4";
       writeBytes(cut, readBytes(s).substr(0, static_cast<size_t>(at) + 668));
       bool ok = false;
       ffmpeg("-i " + shellQuote(cut) + " -c copy " + shellQuote(f), &ok);
       ASSERT_TRUE(ok) << f;
     },
     false, false, true},
    {"TruncatedFragmentedMp4", "src.mp4", kH264 + " -movflags +frag_keyframe+empty_moov",
     "cut-short.mp4",
     [](const std::string& s, const std::string& f) {
       const std::string bytes = readBytes(s);
       writeBytes(f, bytes.substr(0, bytes.size() * 55 / 100));
     }},
    // 300 random bytes written into frame 63's packet.
    {"RandomBytesInAFrameMkv", "src.mkv", kH264, "damaged.mkv",
     [](const std::string& s, const std::string& f) {
       std::string bytes = readBytes(s);
       const long long at = packetOfFrame(s, 63);
       ASSERT_GT(at, 0);
       std::mt19937 random(63);
       for (size_t i = 0; i < 300; ++i) bytes[static_cast<size_t>(at) + 40 + i] = random() & 0xFF;
       writeBytes(f, bytes);
     },
     true},
    // Timestamps that cannot tell frames apart across the file.
    {"RawH264", "src.h264", kH264, "copy.h264",
     [](const std::string& s, const std::string& f) { writeBytes(f, readBytes(s)); }, false, true},
    {"TwoTsJoinedByCat", "a.ts", kH264Gop25, "cat.ts", catJoin, false, true},
    // Raw streams with B-frames copied into MP4, which gives each packet its
    // decoding time as its presentation time. The H.264 file starts with
    // packets its edit list discards, not at an IDR picture: neither file
    // has segments to seek in.
    {"Mpeg2RawCopiedToMp4", "src.m2v", kMpeg2OpenGop, "copy.mp4",
     [](const std::string& s, const std::string& f) { copyWithFfmpeg(s, f); }},
    {"H264RawCopiedToMp4", "src.h264", kH264, "copy.mp4",
     [](const std::string& s, const std::string& f) { copyWithFfmpeg(s, f); }},
    // Every 37th packet given the timestamp of the one before it.
    {"RepeatedTimestampsMkv", "src.mkv", kH264, "repeated.mkv",
     [](const std::string& s, const std::string& f) {
       bool ok = false;
       ffmpeg("-i " + shellQuote(s) +
                  " -c copy -bsf:v 'setts=pts=if(eq(mod(N\\,37)\\,20)\\,PREV_INPTS\\,PTS)' " +
                  shellQuote(f),
              &ok);
       ASSERT_TRUE(ok) << f;
     },
     false, true},
    // B-frames only after the first stretch, their timestamps decoding times.
    {"LaterBFramesWithDecodingTimesTs", "a.ts", kH264WithoutBFrames, "joined.ts", laterBFramesJoin},
    // The join repeats a timestamp, which splits it.
    {"LaterBFramesWithDecodingTimesMkv", "a.ts", kH264WithoutBFrames, "joined.mkv",
     laterBFramesJoin, false, true},
    {"LaterBFramesWithDecodingTimesMp4", "a.ts", kH264WithoutBFrames, "joined.mp4",
     laterBFramesJoin},
};

class FilesPeopleHave : public FfmpegReaderTest, public ::testing::WithParamInterface<FileCase> {
 protected:
  void SetUp() override {
    FfmpegReaderTest::SetUp();
    const FileCase& c = GetParam();
    source_ = scratch_.path(c.source);
    path_ = scratch_.path(c.file);
    ASSERT_NO_FATAL_FAILURE(makeClip(source_, 200, c.encode));
    ASSERT_NO_FATAL_FAILURE(c.make(source_, path_));
  }

  // The digests of ffmpeg's frames of the file, the last one the source's
  // where ffmpeg's is no picture.
  std::vector<uint64_t> ffmpegsFrames() {
    std::vector<uint64_t> frames = witness(path_);
    if (GetParam().lastIsNoPicture && !frames.empty()) {
      const std::vector<uint64_t> source = witness(source_);
      EXPECT_GT(source.size(), frames.size());
      EXPECT_NE(frames.back(), source[frames.size() - 1]) << "ffmpeg shows the picture";
      frames.back() = source[frames.size() - 1];
    }
    return frames;
  }

  // Every frame in order, until the reader's count or its end.
  std::vector<uint64_t> readInOrder(FfmpegReader& reader) {
    std::vector<uint64_t> frames;
    for (int n = 0;; ++n) {
      const ReadFrame f = reader.read(n, &env_);
      if (!f.frame) break;
      frames.push_back(testing::visibleDigest(f.frame));
    }
    return frames;
  }

  // The reader counts ffmpeg's frames and gives each, read in order.
  void expectInOrderFramesAreFfmpegs() {
    const std::vector<uint64_t> frames = ffmpegsFrames();
    ASSERT_GT(frames.size(), 50u);
    FfmpegReader reader(path_);
    EXPECT_TRUE(reader.frameCountKnown());
    EXPECT_EQ(reader.videoInfo().num_frames, int(frames.size()));
    EXPECT_EQ(readInOrder(reader), frames);
  }

  // 40 frames in random order, each by a reader of its own, then all by one.
  void expectSoughtFramesAreFfmpegs();

  std::string source_;
  std::string path_;
};

TEST_P(FilesPeopleHave, EveryFrameInOrderIsFfmpegsFrame) {
  std::optional<OneCpu> one;
  if (GetParam().concealed) one.emplace();
  expectInOrderFramesAreFfmpegs();
}

TEST_P(FilesPeopleHave, FramesAskedForAloneAndInRandomOrderAreFfmpegsFrames) {
  std::optional<OneCpu> one;
  if (GetParam().concealed) one.emplace();
  expectSoughtFramesAreFfmpegs();
}

// Files whose index is split: their segments are sought on one CPU as on many.
class SegmentedFiles : public FilesPeopleHave {};

TEST_P(SegmentedFiles, OnOneCpuSegmentsAreSoughtToFfmpegsFrames) {
  const OneCpu one;
  expectSoughtFramesAreFfmpegs();
}

void FilesPeopleHave::expectSoughtFramesAreFfmpegs() {
  const std::vector<uint64_t> frames = ffmpegsFrames();
  ASSERT_GT(frames.size(), 50u);
  std::vector<int> order(frames.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(24));
  order.resize(40);
  for (int n : order) {
    FfmpegReader alone(path_);
    EXPECT_EQ(frameDigest(alone, n), frames[static_cast<size_t>(n)]) << "frame " << n << " alone";
  }
  FfmpegReader reader(path_);
  for (int n : order) {
    EXPECT_EQ(frameDigest(reader, n), frames[static_cast<size_t>(n)]) << "frame " << n;
  }
}

// A file whose timestamps fail in one stretch is still sought elsewhere:
// its index is split where they fail, and no segment spans the file.
TEST_P(FilesPeopleHave, TimestampsThatFailSplitTheIndexIntoSegments) {
  const FfmpegReader reader(path_);
  if (!GetParam().segmented) {
    EXPECT_FALSE(reader.seeksWithinSegments());
    return;
  }
  EXPECT_FALSE(reader.seeks());
  ASSERT_TRUE(reader.seeksWithinSegments());
  const FrameIndex& index = reader.index();
  EXPECT_GT(index.segments.size(), 1u);
  EXPECT_EQ(index.segments.front().first, 0);
}

// A recording cut short is said so by every reader of it, one taking the
// index from the cache as the one that made it, and the kept index marks a
// frame so exactly where it is said.
TEST_P(FilesPeopleHave, ACutShortFileIsSaidSoFromTheCacheToo) {
  bool marked = false;
  const auto cutShortLines = [&] {
    ::testing::internal::CaptureStderr();
    {
      const FfmpegReader reader(path_);
      const std::vector<IndexedFrame>& frames = reader.index().frames;
      marked = std::any_of(frames.begin(), frames.end(),
                           [](const IndexedFrame& f) { return f.cutShort != CutShort::kNo; });
    }
    std::istringstream err(::testing::internal::GetCapturedStderr());
    std::string lines;
    for (std::string line; std::getline(err, line);) {
      if (line.find("' is cut short: ") != std::string::npos) lines += line + "\n";
    }
    return lines;
  };
  const std::string indexed = cutShortLines();
  EXPECT_EQ(cutShortLines(), indexed);
  EXPECT_EQ(marked, !indexed.empty()) << indexed;
}

TEST_P(FilesPeopleHave, OnOneCpuEveryFrameIsFfmpegsFrameOnOneCpu) {
  const OneCpu one;
  expectInOrderFramesAreFfmpegs();
}

// On every CPU: a fresh reader's frames, asked for in random order, are
// those an earlier reader gave in order, or, where damage is concealed
// differently each time, refused in one line naming the frame.
TEST_P(FilesPeopleHave, FramesReachedBySeeksAreTheInOrderFramesOrRefused) {
  std::vector<uint64_t> frames;
  {
    FfmpegReader reader(path_);
    frames = readInOrder(reader);
  }
  ASSERT_GT(frames.size(), 50u);
  std::vector<int> order(frames.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int round = 0; round < 2; ++round) {
    FfmpegReader reader(path_);
    for (int n : order) {
      try {
        EXPECT_EQ(frameDigest(reader, n), frames[static_cast<size_t>(n)]) << "frame " << n;
      } catch (const MediaError& e) {
        const std::string what = e.what();
        EXPECT_TRUE(GetParam().concealed) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        EXPECT_EQ(what.rfind("frame " + std::to_string(n) + " of '", 0), 0u) << what;
        EXPECT_NE(what.find("cannot be reproduced: the file is damaged there"), std::string::npos)
            << what;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FilesPeopleHave, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// The byte position of the video's last packet in the file.
long long lastPacket(const std::string& path) {
  const std::string line = shellQuote(FFPROBE_PROGRAM) +
                           " -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 " +
                           shellQuote(path);
  std::FILE* pipe = popen(line.c_str(), "r");
  long long last = -1, pos = 0;
  char row[256];
  while (pipe && std::fgets(row, sizeof row, pipe)) {
    if (std::sscanf(row, "%lld", &pos) == 1) last = std::max(last, pos);
  }
  if (pipe) pclose(pipe);
  return last;
}

// A TS cannot say whether its last packet is whole: the reader counts the
// frames ffmpeg gives wherever the end falls within that packet, whole TS
// packets in or part of one, and gives ffmpeg's last frame (compared on one
// CPU, as ffmpeg conceals a picture cut short differently on frame threads).
TEST_F(FfmpegReaderTest, ATsCutAnywhereInItsLastPacketCountsFfmpegsFrames) {
  const struct {
    const char* name;
    std::string encode;
  } codecs[] = {{"h264", kH264}, {"hevc", kCraHevc}, {"mpeg2", kMpeg2OpenGop}};
  for (const auto& codec : codecs) {
    const std::string source = scratch_.path(std::string(codec.name) + ".ts");
    ASSERT_NO_FATAL_FAILURE(makeClip(source, 60, codec.encode));
    const std::string bytes = readBytes(source);
    const long long last = lastPacket(source);
    ASSERT_GT(last, 0) << codec.name;
    // Part of its first TS packet is none of it: the packet before is last.
    std::vector<size_t> ends{bytes.size(), static_cast<size_t>(last) + kTsPacket / 2};
    for (size_t end = static_cast<size_t>(last) + kTsPacket; end < bytes.size(); end += kTsPacket) {
      ends.push_back(end);
      ends.push_back(end + kTsPacket / 2);
    }
    for (const size_t end : ends) {
      const std::string what = std::string(codec.name) + " ending at byte " + std::to_string(end) +
                               " of " + std::to_string(bytes.size());
      const std::string path =
          scratch_.path(std::string(codec.name) + "-" + std::to_string(end) + ".ts");
      ASSERT_NO_FATAL_FAILURE(writeBytes(path, bytes.substr(0, end)));
      ::testing::internal::CaptureStderr();
      const int count = FfmpegReader(path).videoInfo().num_frames;
      ::testing::internal::GetCapturedStderr();
      const OneCpu one;
      const std::vector<uint64_t> frames = witness(path);
      ASSERT_EQ(count, static_cast<int>(frames.size())) << what;
      ASSERT_GT(count, 0) << what;
      ::testing::internal::CaptureStderr();
      FfmpegReader reader(path);
      ::testing::internal::GetCapturedStderr();
      if (reader.index().frames.back().cutShort != CutShort::kEndsEmpty) {
        EXPECT_EQ(frameDigest(reader, count - 1), frames.back()) << what;
      }
    }
  }
}

std::vector<FileCase> segmentedFiles() {
  std::vector<FileCase> files;
  std::copy_if(std::begin(kFiles), std::end(kFiles), std::back_inserter(files),
               [](const FileCase& file) { return file.segmented; });
  return files;
}

INSTANTIATE_TEST_SUITE_P(Files, SegmentedFiles, ::testing::ValuesIn(segmentedFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrell::media
