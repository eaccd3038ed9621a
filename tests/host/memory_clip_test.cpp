// In-memory clips: plane data in, pool frames out, for every known format.
#include "host/memory_clip.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/host/test_support.h"

namespace vantrell::host {
namespace {

using testing::errorOf;

// Checks that a MemoryClip hands its producer's planes on unchanged, by pulling frames through a
// HostEnvironment and reading them back with readPlanes. The tests cover five pixel types at an
// odd size, the pitch with and without the clip's own padding, and the error messages for short
// planes and bad frame numbers.
TEST(MemoryClipTest, FramesCarryTheProducersPlanes) {
  HostEnvironment env;
  for (unsigned type : {VideoInfo::CS_YV12, VideoInfo::CS_I420, VideoInfo::CS_BGR24,
                        VideoInfo::CS_BGR32, VideoInfo::CS_YUY2}) {
    const VideoInfo vi = makeVideoInfo(type, 5, 3, 4);
    // The frame number is the seed, so a frame built for the wrong n shows.
    PClip clip = new MemoryClip(vi, [&](int n) { return testing::randomPlanes(vi, n); });
    EXPECT_EQ(clip->GetVideoInfo().pixel_type, vi.pixel_type);
    EXPECT_EQ(clip->GetVideoInfo().num_frames, 4);
    for (int n : {0, 3}) {
      PVideoFrame f = clip->GetFrame(n, &env);
      EXPECT_GT(f->GetPitch(), f->GetRowSize());
      testing::expectPlanesEqual(testing::randomPlanes(vi, n), readPlanes(f, vi),
                                 "type " + std::to_string(type) + " frame " + std::to_string(n));
    }
  }
}

TEST(MemoryClipTest, UsesItsOwnPaddingWhenAsked) {
  HostEnvironment env;
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 20, 4, 1);
  const PlaneData planes = testing::randomPlanes(vi, 1);
  PVideoFrame plain = testing::stillClip(vi, planes)->GetFrame(0, &env);
  PVideoFrame padded = testing::stillClip(vi, planes, {64, 48}, true)->GetFrame(0, &env);
  // A luma row of 20 bytes counts as 32 and a chroma row of 10 as 16 before the padding is added.
  EXPECT_EQ(plain->GetPitch(), 32 + 32);
  EXPECT_EQ(padded->GetPitch(), 32 + 64);
  EXPECT_EQ(padded->GetPitch(PLANAR_U), 16 + 48);
  testing::expectPlanesEqual(planes, readPlanes(padded, vi), "padded");
}

TEST(MemoryClipTest, ReportsBadPlanesAndFrameNumbers) {
  HostEnvironment env;
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 4, 4, 2);
  // U needs 2x2 = 4 bytes and gets 3. Construction stands outside errorOf, so the error has to
  // come from GetFrame.
  PClip shortU = testing::stillClip(
      vi, PlaneData{std::vector<uint8_t>(16), {1, 2, 3}, std::vector<uint8_t>(4)});
  EXPECT_EQ(errorOf([&] { shortU->GetFrame(0, &env); }),
            "MemoryClip: frame 0 has 3 bytes of U plane, wants 2x2");
  PClip fine = testing::stillClip(vi, testing::randomPlanes(vi, 0));
  EXPECT_EQ(errorOf([&] { fine->GetFrame(2, &env); }), "MemoryClip: frame 2 is outside 0..1");
  EXPECT_EQ(errorOf([&] { fine->GetFrame(-1, &env); }), "MemoryClip: frame -1 is outside 0..1");
}

}  // namespace
}  // namespace vantrell::host
