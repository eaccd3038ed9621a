// The FFmpeg reader against ffmpeg's own in-order decode of clips the ffmpeg
// program makes: frame n is ffmpeg's frame n, or a refusal naming it.
#include "media/ffmpeg_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_environment.h"
#include "tests/support/test_files.h"

namespace vantrell::media {
namespace {

using testing::ScratchDir;
using testing::shellQuote;

constexpr int kWidth = 320, kHeight = 240;
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;

uint64_t fnv1a(uint64_t h, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}
constexpr uint64_t kFnvOffset = 14695981039346656037ull;

uint64_t digest(const PVideoFrame& f) {
  uint64_t h = kFnvOffset;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const uint8_t* row = f->GetReadPtr(plane);
    for (int y = 0; y < f->GetHeight(plane); ++y, row += f->GetPitch(plane)) {
      h = fnv1a(h, row, static_cast<size_t>(f->GetRowSize(plane)));
    }
  }
  return h;
}

// Runs the ffmpeg program with `args`; its standard output, or nothing with
// *ok false.
std::string ffmpeg(const std::string& args, bool* ok) {
  const std::string line = shellQuote(FFMPEG_PROGRAM) + " -nostdin -v error -y " + args;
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

// The digests of the frames of ffmpeg's in-order decode of `path`.
std::vector<uint64_t> witness(const std::string& path) {
  bool ok = false;
  const std::string raw = ffmpeg("-i " + shellQuote(path) +
                                     " -map 0:v:0 -fps_mode passthrough -f rawvideo "
                                     "-pix_fmt yuv420p -",
                                 &ok);
  EXPECT_TRUE(ok) << path;
  EXPECT_EQ(raw.size() % kFrameBytes, 0u) << path;
  std::vector<uint64_t> frames;
  for (size_t at = 0; at + kFrameBytes <= raw.size(); at += kFrameBytes) {
    frames.push_back(
        fnv1a(kFnvOffset, reinterpret_cast<const uint8_t*>(raw.data()) + at, kFrameBytes));
  }
  return frames;
}

class FfmpegReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CACHE_HOME", scratch_.path("cache").c_str(), 1); }

  uint64_t frameDigest(FfmpegReader& reader, int n) {
    const ReadFrame f = reader.read(n, &env_);
    if (!f.frame) ADD_FAILURE() << "frame " << n << " is past the end";
    return f.frame ? digest(f.frame) : 0;
  }

  ScratchDir scratch_;
  host::HostEnvironment env_;
};

// A raw H.264 stream has no timestamps, so going back opens it again; when
// that fails, the reader keeps the demuxer it had (a failed read then
// starts again from the first frame), and reads on once the file is back.
TEST_F(FfmpegReaderTest, ARewindThatCannotReopenLeavesTheReaderAsItWas) {
  const std::string path = scratch_.path("clip.h264");
  ASSERT_NO_FATAL_FAILURE(makeClip(path, 48, "-c:v libx264 -g 12 -bf 2 -f h264"));
  const std::vector<uint64_t> frames = witness(path);
  ASSERT_EQ(frames.size(), 48u);

  FfmpegReader reader(path);
  ASSERT_FALSE(reader.seeks());
  for (int n = 0; n <= 20; ++n) ASSERT_EQ(frameDigest(reader, n), frames[n]) << n;
  const std::string away = scratch_.path("away.h264");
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

}  // namespace
}  // namespace vantrell::media
