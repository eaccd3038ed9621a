// Colours as the source means them: the conversion to RGB (zimg and the
// portable path against each other and against the equations) and the
// choice of matrix.
#include "media/output/rgb_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/memory_clip.h"
#include "media_test_support.h"

namespace vantrell::media {
namespace {

// The tests loop over this list, so a new matrix is checked only once it is added here. It also
// needs its constants in exactRgb, which otherwise falls back to those of BT.601.
constexpr YuvMatrix kMatrices[] = {YuvMatrix::kBt601, YuvMatrix::kBt709, YuvMatrix::kBt2020,
                                   YuvMatrix::kSmpte240m, YuvMatrix::kFcc};
constexpr ChromaSiting kSitings[] = {ChromaSiting::kCentre, ChromaSiting::kLeft,
                                     ChromaSiting::kTopLeft};

std::string describe(const YuvColours& c) {
  return std::string(matrixName(c.matrix)) + (c.fullRange ? " full" : " limited") + " siting " +
         std::to_string(static_cast<int>(c.siting));
}

// A clip of one frame. The lambda holds its own copy of the planes, so the clip stays valid after
// the caller's are gone.
PClip frameClip(int width, int height, host::PlaneData planes, host::FramePadding pad = {}) {
  return new host::MemoryClip(
      host::makeVideoInfo(VideoInfo::CS_I420, width, height, 1), [planes](int) { return planes; },
      pad, pad.luma != 0);
}

host::PlaneData flatPlanes(int width, int height, int y, int u, int v) {
  // Chroma is rounded up, so that an odd last column or row still has samples: 33x17 luma gets
  // 17x9 chroma.
  const size_t chroma = size_t((width + 1) / 2) * ((height + 1) / 2);
  return {std::vector<uint8_t>(size_t(width) * height, uint8_t(y)),
          std::vector<uint8_t>(chroma, uint8_t(u)), std::vector<uint8_t>(chroma, uint8_t(v))};
}

// Converts frame 0 into tightly packed rows of three bytes a pixel. With no row padding, the tests
// can compare whole buffers and find a pixel at (y * width + x) * 3.
std::vector<uint8_t> toRgb(const PClip& clip, const YuvColours& c, RgbPath path) {
  host::HostEnvironment env;
  const VideoInfo& vi = clip->GetVideoInfo();
  std::vector<uint8_t> rgb(size_t(vi.width) * vi.height * 3);
  RgbConverter(vi.width, vi.height, c, path)
      .convert(clip->GetFrame(0, &env), rgb.data(), vi.width * 3);
  return rgb;
}

// The textbook equations, in floating point.
std::array<double, 3> exactRgb(int y, int u, int v, const YuvColours& c) {
  // The weights of red and blue in luma. They start as BT.601's, which is why that case below only
  // breaks.
  double kr = 0.299, kb = 0.114;
  switch (c.matrix) {
    case YuvMatrix::kBt709: kr = 0.2126, kb = 0.0722; break;
    case YuvMatrix::kBt2020: kr = 0.2627, kb = 0.0593; break;
    case YuvMatrix::kSmpte240m: kr = 0.212, kb = 0.087; break;
    case YuvMatrix::kFcc: kr = 0.30, kb = 0.11; break;
    case YuvMatrix::kBt601: break;
  }
  // Limited range puts black at 16 and white at 235, so Y 126 gives 110 / 219, about 128 of 255. Y
  // outside 16..235 gives a value below 0 or above 1, which is kept.
  const double l = c.fullRange ? y / 255.0 : (y - 16) / 219.0;
  // Chroma is centred on 128 and scaled to -0.5..0.5 over its nominal range: in limited range 240
  // gives 112 / 224 = 0.5.
  const double pb = (u - 128) / (c.fullRange ? 255.0 : 224.0);
  const double pr = (v - 128) / (c.fullRange ? 255.0 : 224.0);
  const double r = l + 2 * (1 - kr) * pr, b = l + 2 * (1 - kb) * pb;
  // Luma is the weighted sum of the three channels, with green's weight 1 - kr - kb, so green
  // follows once red and blue are known. Nothing is clamped here; callers clamp after any
  // interpolation.
  const double g = (l - kr * r - kb * b) / (1 - kr - kb);
  return {255 * r, 255 * g, 255 * b};
}

int maxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  // Buffers of different sizes give 256, more than two bytes can differ by, so no tolerance lets
  // them pass.
  return a.size() == b.size() ? worst : 256;
}

TEST(RgbConversion, FlatColoursFollowTheEquationsOnEveryPath) {
  // The last two triplets leave the RGB cube. In limited BT.601, YUV 0,0,255 gives a blue of about
  // -277, which has to come out as 0.
  const int triplets[][3] = {{16, 128, 128}, {235, 128, 128}, {126, 128, 128}, {82, 106, 180},
                             {145, 54, 34},  {41, 240, 110},  {0, 0, 255},     {255, 255, 0}};
  std::vector<RgbPath> paths{RgbPath::kPortable};
  // Asking for zimg in a build without it throws, so that path joins only when it exists.
  if (zimgBuilt()) paths.push_back(RgbPath::kZimg);
  for (const RgbPath path : paths) {
    for (const YuvMatrix m : kMatrices) {
      for (const bool full : {false, true}) {
        const YuvColours c{m, full, ChromaSiting::kLeft};
        for (const auto& t : triplets) {
          SCOPED_TRACE(describe(c) + " path " + std::to_string(static_cast<int>(path)) + " YUV " +
                       std::to_string(t[0]) + "," + std::to_string(t[1]) + "," +
                       std::to_string(t[2]));
          const std::vector<uint8_t> rgb =
              toRgb(frameClip(6, 4, flatPlanes(6, 4, t[0], t[1], t[2])), c, path);
          const std::array<double, 3> want = exactRgb(t[0], t[1], t[2], c);
          for (int ch = 0; ch < 3; ++ch) {
            const double clamped = std::clamp(want[ch], 0.0, 255.0);
            // The wanted value is not rounded while the output is a whole byte, so one step is
            // allowed, with a little slack for floating point.
            EXPECT_LE(std::abs(rgb[ch] - clamped), 1.01) << "channel " << ch;
            // Compares the first pixel with the last, where handling of the frame's right and
            // bottom edges would show.
            EXPECT_EQ(rgb[ch], rgb[rgb.size() - 3 + ch]) << "a flat frame is one colour";
          }
        }
      }
    }
  }
}

// Chroma that steps from one value to another lands where its samples sit:
// each output pixel is the colour of the chroma interpolated at its place.
TEST(RgbConversion, ChromaIsUpsampledFromWhereItSits) {
  // Four chroma samples across (or down): low, low, high, high.
  // Blue stays within 0..255 over the step, so that it is linear in U.
  const int low = 80, high = 180;
  // With this matrix in limited range, Y 120 and V 128, blue runs from about 24 at U 80 to about
  // 226 at U 180.
  const YuvMatrix m = YuvMatrix::kBt601;
  struct Case {
    ChromaSiting siting;
    bool across;
    // Chroma at luma positions 0..7, as a share of the step from low to high.
    std::array<double, 8> share;
  };
  // Centred samples sit at luma 0.5, 2.5, 4.5 and 6.5, so the step from 2.5 to 4.5 passes position
  // 3 at a quarter and 4 at three quarters. Samples on the luma grid sit at 0, 2, 4 and 6, so
  // position 3 is halfway. Left siting is on the grid across but centred down; top-left is on the
  // grid both ways.
  const Case cases[] = {
      {ChromaSiting::kCentre, true, {0, 0, 0, 0.25, 0.75, 1, 1, 1}},
      {ChromaSiting::kLeft, true, {0, 0, 0, 0.5, 1, 1, 1, 1}},
      {ChromaSiting::kTopLeft, true, {0, 0, 0, 0.5, 1, 1, 1, 1}},
      {ChromaSiting::kCentre, false, {0, 0, 0, 0.25, 0.75, 1, 1, 1}},
      {ChromaSiting::kLeft, false, {0, 0, 0, 0.25, 0.75, 1, 1, 1}},
      {ChromaSiting::kTopLeft, false, {0, 0, 0, 0.5, 1, 1, 1, 1}},
  };
  std::vector<RgbPath> paths{RgbPath::kPortable};
  if (zimgBuilt()) paths.push_back(RgbPath::kZimg);
  for (const RgbPath path : paths) {
    for (const Case& k : cases) {
      const YuvColours c{m, false, k.siting};
      SCOPED_TRACE(describe(c) + (k.across ? " across" : " down") + " path " +
                   std::to_string(static_cast<int>(path)));
      host::PlaneData p = flatPlanes(8, 8, 120, 128, 128);
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) p.u[y * 4 + x] = uint8_t((k.across ? x : y) < 2 ? low : high);
      }
      const std::vector<uint8_t> rgb = toRgb(frameClip(8, 8, p), c, path);
      for (int i = 0; i < 8; ++i) {
        // U is constant along the other axis, so one row or column tells everything; 3 is simply
        // inside the frame.
        const int x = k.across ? i : 3, y = k.across ? 3 : i;
        const double u = low + k.share[i] * (high - low);
        // Blue is linear in U, so its value is read off the line between U 0 and U 255. Both ends
        // lie outside 0..255, at about -137 and 377, so clamping must wait until after the
        // interpolation.
        const double want = std::clamp(
            exactRgb(120, 0, 128, c)[2] +
                (exactRgb(120, 255, 128, c)[2] - exactRgb(120, 0, 128, c)[2]) * u / 255.0,
            0.0, 255.0);
        EXPECT_NEAR(rgb[(y * 8 + x) * 3 + 2], want, 1.01) << "position " << i;
      }
    }
  }
}

// The two paths agree within one step on random frames of random sizes,
// aligned for zimg or not, and on a frame of every extreme.
TEST(RgbConversion, ZimgAndThePortablePathAgree) {
  if (!zimgBuilt()) GTEST_SKIP() << "built without zimg: only the portable path exists";
  // The frames differ from run to run, so the seed goes into the trace of every failure.
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto planesOf = [&](int w, int h) {
    host::PlaneData p = flatPlanes(w, h, 0, 0, 0);
    for (auto* plane : {&p.y, &p.u, &p.v}) {
      for (uint8_t& b : *plane) b = uint8_t(random());
    }
    return p;
  };
  std::vector<std::pair<int, int>> sizes{{2, 2}, {64, 36}, {1920, 8}};
  for (int i = 0; i < 6; ++i) {
    // Sizes are kept even, up to 400x120, because the zimg path refuses odd ones.
    sizes.emplace_back(2 * int(1 + random() % 200), 2 * int(1 + random() % 60));
  }
  for (const auto& [w, h] : sizes) {
    for (const host::FramePadding pad : {host::FramePadding{}, host::FramePadding{48, 24}}) {
      const PClip clip = frameClip(w, h, planesOf(w, h), pad);
      for (const YuvMatrix m : kMatrices) {
        for (const bool full : {false, true}) {
          for (const ChromaSiting s : kSitings) {
            const YuvColours c{m, full, s};
            SCOPED_TRACE(describe(c) + " " + std::to_string(w) + "x" + std::to_string(h));
            EXPECT_LE(
                maxDifference(toRgb(clip, c, RgbPath::kZimg), toRgb(clip, c, RgbPath::kPortable)),
                1);
          }
        }
      }
    }
  }
  // Every combination of extreme samples, one a 2x2 block.
  const uint8_t extremes[] = {0, 1, 16, 128, 235, 240, 254, 255};
  const int n = 8 * 8 * 8;
  host::PlaneData p = flatPlanes(2 * n, 2, 0, 0, 0);
  for (int i = 0; i < n; ++i) {
    // Luma rows are 2 * n wide, so the second index is the same pixel one row down. Each block of
    // four luma samples shares one chroma sample.
    for (int k = 0; k < 2; ++k) p.y[2 * i + k] = p.y[2 * n + 2 * i + k] = extremes[i % 8];
    // The block number is read as three base-8 digits: block 83 takes entry 3 for Y (128), entry 2
    // for U (16) and entry 1 for V (1).
    p.u[i] = extremes[i / 8 % 8];
    p.v[i] = extremes[i / 64];
  }
  const PClip clip = frameClip(2 * n, 2, p);
  for (const YuvMatrix m : kMatrices) {
    for (const bool full : {false, true}) {
      // Upsampling blends neighbouring blocks, so pixels need not have their own block's exact
      // colour. The paths are therefore compared with each other, not with exactRgb.
      const YuvColours c{m, full, ChromaSiting::kCentre};
      SCOPED_TRACE(describe(c));
      EXPECT_LE(maxDifference(toRgb(clip, c, RgbPath::kZimg), toRgb(clip, c, RgbPath::kPortable)),
                1);
    }
  }
}

// zimg takes no odd size; the best path is then the portable one.
TEST(RgbConversion, OddSizesTakeThePortablePath) {
  const YuvColours c{YuvMatrix::kBt709, false, ChromaSiting::kLeft};
  const PClip clip = frameClip(33, 17, flatPlanes(33, 17, 82, 106, 180));
  RgbConverter best(33, 17, c);
  EXPECT_FALSE(best.usesZimg());
  EXPECT_EQ(toRgb(clip, c, RgbPath::kBest), toRgb(clip, c, RgbPath::kPortable));
  if (zimgBuilt()) {
    // An even size does take zimg, so the refusal above comes from the odd size alone.
    EXPECT_TRUE(RgbConverter(34, 18, c).usesZimg());
    // Only the best path falls back; asking for zimg by name fails instead of quietly using the
    // other path.
    EXPECT_THROW(RgbConverter(33, 17, c, RgbPath::kZimg), MediaError);
  } else {
    // The size is even here, so the throw is due to the build and not to the size.
    EXPECT_THROW(RgbConverter(34, 18, c, RgbPath::kZimg), MediaError);
  }
}

TEST(RgbConversion, TheMatrixIsTheSourcesElseGuessedFromTheSize) {
  struct Case {
    const char* matrix;
    int width, height;
    YuvMatrix want;
  };
  // A known name wins over the size: smpte170m stays BT.601 even at 1920x1080. With no name, or
  // with ycgco, the size decides, and not by width alone: 1024x576 gives BT.601 while the narrower
  // 960x720 gives BT.709.
  const Case cases[] = {
      {"bt709", 640, 360, YuvMatrix::kBt709},
      {"smpte170m", 1920, 1080, YuvMatrix::kBt601},
      {"bt470bg", 1280, 720, YuvMatrix::kBt601},
      {"bt2020nc", 3840, 2160, YuvMatrix::kBt2020},
      {"smpte240m", 1920, 1080, YuvMatrix::kSmpte240m},
      {"fcc", 720, 480, YuvMatrix::kFcc},
      {nullptr, 1280, 720, YuvMatrix::kBt709},
      {nullptr, 1920, 800, YuvMatrix::kBt709},
      {nullptr, 960, 720, YuvMatrix::kBt709},
      {nullptr, 1024, 576, YuvMatrix::kBt601},
      {nullptr, 720, 576, YuvMatrix::kBt601},
      {nullptr, 640, 360, YuvMatrix::kBt601},
      {"ycgco", 1920, 1080, YuvMatrix::kBt709},
      {"ycgco", 640, 480, YuvMatrix::kBt601},
  };
  for (const Case& c : cases) {
    SourceDescription d;
    d.matrix = c.matrix;
    // Varies the flag between rows, so that both values are seen to pass through unchanged.
    d.fullRange = c.width == 640;
    d.chromaSiting = "420mpeg2";
    const YuvColours got = coloursOf(d, c.width, c.height);
    EXPECT_EQ(got.matrix, c.want) << (c.matrix ? c.matrix : "none") << " " << c.width << "x"
                                  << c.height;
    EXPECT_EQ(got.fullRange, d.fullRange);
    EXPECT_EQ(got.siting, ChromaSiting::kLeft);
  }
  SourceDescription d;
  d.chromaSiting = "420paldv";
  EXPECT_EQ(coloursOf(d, 64, 64).siting, ChromaSiting::kTopLeft);
  d.chromaSiting = "420jpeg";
  EXPECT_EQ(coloursOf(d, 64, 64).siting, ChromaSiting::kCentre);
}

}  // namespace
}  // namespace vantrell::media
