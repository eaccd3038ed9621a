// Decoded pictures handed to the filters without a copy: the same bytes as
// the copy, FFmpeg's buffer held exactly as long as a handle is, and the
// decoder's reference pictures untouched by a filter that writes in place.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/function_clip.h"
#include "host/memory_clip.h"
#include "media/input/ffmpeg/decoder_clip.h"
#include "media/input/ffmpeg/ffmpeg_reader.h"
#include "media_test_support.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace vantrell::media {
namespace {

using testing::ScratchDir;

struct Clip {
  const char* file;
  const char* make;
  int width, height;
};

// Sizes no codec block divides: H.264 crops its coded frame, FFV1 has odd
// chroma. The H.264 clip predicts from earlier and later pictures.
const Clip kClips[] = {
    {"h264.mp4",
     "-f lavfi -i testsrc2=size=94x50:rate=10 -frames:v 120 -pix_fmt yuv420p -c:v libx264 "
     "-preset fast -bf 2 -g 120",
     94, 50},
    {"ffv1.mkv",
     "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 6 -vf scale=33:17 -pix_fmt yuv420p -c:v "
     "ffv1",
     33, 17},
};

class SharedFrames : public ::testing::Test {
 protected:
  void SetUp() override { quietFfmpegLog(); }
  // The clip made, and its frames as the ffmpeg program decodes them.
  std::vector<host::PlaneData> makeDecoded(const Clip& c, std::string* path) {
    *path = scratch.path(c.file);
    EXPECT_TRUE(testing::runFfmpeg(std::string(c.make) + " " + *path, scratch)) << c.file;
    return testing::decodeWithFfmpeg(*path, c.width, c.height, scratch);
  }
  ScratchDir scratch;
  host::HostEnvironment env;
};

TEST_F(SharedFrames, HoldTheDecodersBufferWithTheCopysBytes) {
  for (const Clip& c : kClips) {
    SCOPED_TRACE(c.file);
    std::string path;
    const std::vector<host::PlaneData> want = makeDecoded(c, &path);
    ASSERT_FALSE(want.empty());
    FfmpegReader reader(path);
    const VideoInfo vi = reader.videoInfo();
    size_t n = 0;
    for (DecodedFrame f = reader.next(); f; f = reader.next(), ++n) {
      ASSERT_LT(n, want.size());
      const PVideoFrame copy = copyDecodedFrame(f.get(), vi, &env);
      DecodedFrame watch(av_frame_clone(f.get()));
      ASSERT_TRUE(watch);
      PVideoFrame shared = shareDecodedFrame(f, vi);
      ASSERT_TRUE(shared) << "frame " << n << " was not shared";
      EXPECT_FALSE(f) << "the shared frame holds the decoder's reference";
      EXPECT_EQ(shared->GetReadPtr(PLANAR_Y), watch->data[0]);
      EXPECT_EQ(shared->GetReadPtr(PLANAR_V), watch->data[2]);
      const host::PlaneData bytes = host::readPlanes(shared, vi);
      EXPECT_EQ(bytes.y, host::readPlanes(copy, vi).y) << "frame " << n;
      EXPECT_EQ(testing::joined({bytes}), testing::joined({want[n]})) << "frame " << n;

      const int held = av_buffer_get_ref_count(watch->buf[0]);
      PVideoFrame again = shared;
      shared = PVideoFrame();
      EXPECT_EQ(av_buffer_get_ref_count(watch->buf[0]), held) << "a handle is left";
      again = PVideoFrame();
      EXPECT_EQ(av_buffer_get_ref_count(watch->buf[0]), held - 1) << "frame " << n;
    }
    EXPECT_EQ(n, want.size());
  }
}

TEST_F(SharedFrames, OutliveTheClipThatDecodedThem) {
  for (const Clip& c : kClips) {
    SCOPED_TRACE(c.file);
    std::string path;
    const std::vector<host::PlaneData> want = makeDecoded(c, &path);
    ASSERT_FALSE(want.empty());
    std::vector<PVideoFrame> held;
    VideoInfo vi;
    {
      PClip clip = new DecoderClip(path, &env);
      vi = clip->GetVideoInfo();
      for (int n = 0; n < vi.num_frames; ++n) held.push_back(clip->GetFrame(n, &env));
    }
    EXPECT_EQ(env.FramesAllocated(), 0u) << "every frame came without a copy";
    std::vector<host::PlaneData> got;
    for (const PVideoFrame& f : held) got.push_back(host::readPlanes(f, vi));
    held.clear();
    EXPECT_EQ(testing::joined(got), testing::joined(want));
  }
}

// The snap writes into its source. A picture the decoder still predicts
// from is referenced elsewhere too: the snap must work on a copy of it, or
// the pictures after it decode wrongly.
TEST_F(SharedFrames, SnapInPlaceLeavesTheDecodersPicturesIntact) {
  env.LoadPlugin(VANTRELL_PLUGIN_PATH);
  const Clip& c = kClips[0];
  std::string path;
  const std::vector<host::PlaneData> decoded = makeDecoded(c, &path);
  ASSERT_EQ(decoded.size(), 120u);
  const VideoInfo vi = host::makeVideoInfo(VideoInfo::CS_I420, c.width, c.height, 120, 10, 1);
  const auto snap = [&](const PClip& src) {
    return env.Invoke("Osmerin", {src, 128, 128, 128, 90, 90}).AsClip();
  };
  const std::vector<host::PlaneData> want =
      testing::pullAll(snap(new host::MemoryClip(vi, [&](int n) { return decoded[n]; })), &env);
  EXPECT_NE(testing::joined(want), testing::joined(decoded)) << "the key must change the clip";

  FfmpegReader reader(path);
  int n = 0;
  for (DecodedFrame f = reader.next(); f && n < 12; f = reader.next(), ++n) {
    const DecodedFrame reference(av_frame_clone(f.get()));
    ASSERT_TRUE(reference);
    PVideoFrame shared = shareDecodedFrame(f, vi);
    ASSERT_TRUE(shared);
    // Handed out once, so that the snap holds the frame's only handle.
    const PClip snapped = snap(new host::FunctionClip(vi, [&](int) { return std::move(shared); }));
    EXPECT_EQ(host::readPlanes(snapped->GetFrame(0, &env), vi).y, want[n].y) << "frame " << n;
    const PVideoFrame kept = copyDecodedFrame(reference.get(), vi, &env);
    EXPECT_TRUE(host::readPlanes(kept, vi).y == decoded[n].y)
        << "the referenced picture " << n << " was written into";
  }

  const std::vector<host::PlaneData> got =
      testing::pullAll(snap(new DecoderClip(path, &env)), &env);
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_TRUE(testing::joined({got[k]}) == testing::joined({want[k]})) << "frame " << k;
  }
}

}  // namespace
}  // namespace vantrell::media
