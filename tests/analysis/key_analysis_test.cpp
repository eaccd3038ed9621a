#include "analysis/key_analysis.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

#include "analysis/host_bridge.h"
#include "host/memory_clip.h"

namespace vantrell::analysis {
namespace {

// A 4:2:0 frame held in memory, with pitches wider than its rows.
struct TestFrame {
  int width, height, cw, ch, pitch, pitchUV;
  std::vector<std::uint8_t> y, u, v;
  TestFrame(int w, int h)
      : width(w),
        height(h),
        cw((w + 1) / 2),
        ch((h + 1) / 2),
        pitch(w + 7),
        pitchUV(cw + 5),
        y(static_cast<size_t>(pitch) * h, 0),
        u(static_cast<size_t>(pitchUV) * ch, 128),
        v(static_cast<size_t>(pitchUV) * ch, 128) {}
  std::uint8_t& Y(int x, int r) { return y[static_cast<size_t>(r) * pitch + x]; }
  std::uint8_t& U(int x, int r) { return u[static_cast<size_t>(r / 2) * pitchUV + x / 2]; }
  std::uint8_t& V(int x, int r) { return v[static_cast<size_t>(r / 2) * pitchUV + x / 2]; }
  FrameView view() const {
    return FrameView{
        {y.data(), pitch, width, height}, {u.data(), pitchUV, cw, ch}, {v.data(), pitchUV, cw, ch}};
  }
};

bool within(int s, int k, int t) {
  return s - k < t && k - s < t;
}

double matchShare(TestFrame& f, Rect r, int ky, int ku, int kv, int lt, int ct) {
  long long n = 0;
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) {
      n += within(f.Y(x, y), ky, lt) && within(f.U(x, y), ku, ct) && within(f.V(x, y), kv, ct);
    }
  }
  return double(n) / (double(r.width) * r.height);
}

TEST(RegionStats, NearestRankPercentilesWithEachPixelsOwnChroma) {
  // Luma 0..99 over a 10x10 rectangle; chroma samples differ per block and
  // count once per luma pixel, rows at an odd offset split blocks.
  TestFrame f(24, 14);
  for (int r = 0; r < 14; ++r) {
    for (int x = 0; x < 24; ++x) {
      f.Y(x, r) = static_cast<std::uint8_t>(200);
      f.U(x, r) = static_cast<std::uint8_t>(x / 2 * 10);
      f.V(x, r) = static_cast<std::uint8_t>(r / 2);
    }
  }
  for (int i = 0; i < 100; ++i) f.Y(3 + i % 10, 1 + i / 10) = static_cast<std::uint8_t>(i);
  const RegionStats s = regionStats(f.view(), Rect{3, 1, 10, 10});
  EXPECT_EQ(s.pixels, 100);
  EXPECT_EQ((std::array<int, 5>{s.y.min, s.y.p1, s.y.median, s.y.p99, s.y.max}),
            (std::array<int, 5>{0, 0, 49, 98, 99}));
  // U by column: x=3 -> 10, x=4,5 -> 20, ... x=12 -> 60; ten pixels each.
  EXPECT_EQ((std::array<int, 5>{s.u.min, s.u.p1, s.u.median, s.u.p99, s.u.max}),
            (std::array<int, 5>{10, 10, 30, 60, 60}));
  // V by row: r=1 -> 0, r=2,3 -> 1, ..., r=10 -> 5.
  EXPECT_EQ((std::array<int, 5>{s.v.min, s.v.p1, s.v.median, s.v.p99, s.v.max}),
            (std::array<int, 5>{0, 0, 2, 5, 5}));
}

// At least 99% match under the call, and under either tolerance one smaller
// less than 99%: no smaller box would do.
TEST(KeyForRegion, SmallestTolerancesThatMatchNinetyNinePercent) {
  std::mt19937 rng(7);
  struct Case {
    int width, height;
    double sy, sc;
    Rect r;
  };
  const Case cases[] = {
      {64, 48, 3, 2, {0, 0, 64, 48}}, {65, 33, 8, 1, {3, 5, 41, 21}},
      {40, 40, 0, 0, {1, 1, 7, 9}},   {100, 80, 12, 6, {10, 11, 77, 51}},
      {16, 16, 2, 9, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    TestFrame f(c.width, c.height);
    std::normal_distribution<double> ny(120, c.sy + 1e-9), nu(80, c.sc + 1e-9), nv(60, c.sc + 1e-9);
    for (int r = 0; r < c.height; ++r) {
      for (int x = 0; x < c.width; ++x) {
        f.Y(x, r) = static_cast<std::uint8_t>(std::clamp<int>(std::lround(ny(rng)), 0, 255));
        if (x % 2 == 0 && r % 2 == 0) {
          f.U(x, r) = static_cast<std::uint8_t>(std::clamp<int>(std::lround(nu(rng)), 0, 255));
          f.V(x, r) = static_cast<std::uint8_t>(std::clamp<int>(std::lround(nv(rng)), 0, 255));
        }
      }
    }
    // A few strays far from the backdrop: under 1%, so they do not widen it.
    if (c.r.width * c.r.height >= 1000) f.Y(c.r.x, c.r.y) = 0;
    const KeyCall k = keyForRegion(f.view(), c.r);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_GE(matchShare(f, c.r, k.y, k.u, k.v, k.lumaTolerance, k.chromaTolerance), 0.99);
    EXPECT_LT(matchShare(f, c.r, k.y, k.u, k.v, k.lumaTolerance - 1, k.chromaTolerance), 0.99);
    EXPECT_LT(matchShare(f, c.r, k.y, k.u, k.v, k.lumaTolerance, k.chromaTolerance - 1), 0.99);
    EXPECT_LE(k.lumaTolerance, 4 * c.sy + 2);
    EXPECT_LE(k.chromaTolerance, 4 * c.sc + 2);
  }
}

class ThroughPlugin : public ::testing::Test {
 protected:
  void SetUp() override { env.LoadPlugin(VANTRELL_PLUGIN_PATH); }
  host::HostEnvironment env;
};

TEST_F(ThroughPlugin, KeyedFractionIsThePluginsMask) {
  std::mt19937 rng(3);
  for (const auto& [w, h] : {std::pair{64, 36}, std::pair{33, 17}}) {
    TestFrame f(w, h);
    for (auto& b : f.y) b = static_cast<std::uint8_t>(100 + rng() % 40);
    for (auto& b : f.u) b = static_cast<std::uint8_t>(90 + rng() % 30);
    for (auto& b : f.v) b = static_cast<std::uint8_t>(60 + rng() % 30);
    host::PlaneData planes;
    for (int r = 0; r < h; ++r) {
      for (int x = 0; x < w; ++x) planes.y.push_back(f.Y(x, r));
    }
    for (int r = 0; r < f.ch; ++r) {
      for (int x = 0; x < f.cw; ++x) {
        planes.u.push_back(f.u[static_cast<size_t>(r) * f.pitchUV + x]);
        planes.v.push_back(f.v[static_cast<size_t>(r) * f.pitchUV + x]);
      }
    }
    const PClip clip = new host::MemoryClip(host::makeVideoInfo(VideoInfo::CS_I420, w, h, 1),
                                            [planes](int) { return planes; });
    for (const KeyCall& call :
         {KeyCall{120, 105, 75, 10, 8}, KeyCall{110, 100, 70, 30, 20}, KeyCall{0, 0, 0, 0, 5},
          KeyCall{200, 100, 70, INT_MAX, INT_MAX}, KeyCall{120, 105, 75, INT_MAX, 8},
          KeyCall{120, 105, 75, 10, INT_MIN}}) {
      const PClip mask = env.Invoke("Vantrell", {clip, call.y, call.u, call.v, call.lumaTolerance,
                                                 call.chromaTolerance})
                             .AsClip();
      const PVideoFrame m = mask->GetFrame(0, &env);
      const FrameView mv = viewOf(m);
      long long keyed = 0;
      for (int r = 0; r < h; ++r) {
        for (int x = 0; x < w; ++x) keyed += mv.y.data[r * mv.y.pitch + x] == 255;
      }
      EXPECT_DOUBLE_EQ(keyedFraction(f.view(), call), double(keyed) / (w * h));
    }
  }
}

TEST_F(ThroughPlugin, RgbForKeyConvertsToTheKeyOrSaysItDoesNot) {
  const RgbConverter convert = pluginRgbConverter(env);
  for (std::uint32_t rgb : {0x00B140u, 0x123456u, 0x1E8C3Cu, 0x0047BBu, 0x808080u, 0xE0AC69u}) {
    const std::array<int, 3> key = convert(rgb);
    const RgbKey found = rgbForKey(key[0], key[1], key[2], convert);
    EXPECT_TRUE(found.exact) << std::hex << rgb;
    EXPECT_EQ(convert(found.rgb), key) << std::hex << rgb;
  }
  // Bright luma with strongly negative chroma lies outside the RGB cube.
  const RgbKey outside = rgbForKey(240, 20, 20, convert);
  EXPECT_FALSE(outside.exact);
  EXPECT_NE(convert(outside.rgb), (std::array<int, 3>{240, 20, 20}));
}

TEST(SuggestKey, RefusesFramesWithoutAColouredDominantBackdrop) {
  TestFrame grey(64, 64);
  for (auto& b : grey.y) b = 120;
  EXPECT_FALSE(suggestKey(grey.view()));
  // Eight colours in equal bands: none dominates.
  TestFrame bands(64, 64);
  const int colours[8][2] = {{60, 60},  {200, 60},  {60, 200}, {200, 200},
                             {128, 30}, {128, 220}, {30, 128}, {220, 128}};
  for (int r = 0; r < 64; ++r) {
    for (int x = 0; x < 64; ++x) {
      bands.Y(x, r) = 100;
      bands.U(x, r) = static_cast<std::uint8_t>(colours[x / 8][0]);
      bands.V(x, r) = static_cast<std::uint8_t>(colours[x / 8][1]);
    }
  }
  EXPECT_FALSE(suggestKey(bands.view()));
  // A green backdrop around a large uniform subject in the middle.
  TestFrame screen(64, 64);
  for (int r = 0; r < 64; ++r) {
    for (int x = 0; x < 64; ++x) {
      const bool subject = x >= 12 && x < 52 && r >= 12 && r < 60;
      screen.Y(x, r) = static_cast<std::uint8_t>(subject ? 60 : 110 + (x + r) % 5);
      screen.U(x, r) = static_cast<std::uint8_t>(subject ? 180 : 90 + x % 3);
      screen.V(x, r) = static_cast<std::uint8_t>(subject ? 90 : 60 + r % 3);
    }
  }
  const std::optional<Suggestion> s = suggestKey(screen.view());
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->call.u, 91, 1);
  EXPECT_NEAR(s->call.v, 61, 1);
  EXPECT_EQ(s->stats.pixels, 64 * 64 - 40 * 48);
  EXPECT_NEAR(s->keyedFraction, double(64 * 64 - 40 * 48) / (64 * 64), 0.01);
}

// Odd sizes: the last column and row of chroma samples cover fewer pixels,
// and the figures must count each pixel once.
TEST(SuggestKey, OddSizedFramesCountEachPixelOnce) {
  for (const auto& [w, h] : {std::pair{65, 37}, std::pair{64, 37}, std::pair{65, 36}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    TestFrame f(w, h);
    long long backdrop = 0;
    for (int r = 0; r < h; ++r) {
      for (int x = 0; x < w; ++x) {
        const bool subject = x >= 20 && x < 44 && r >= 10 && r < 30;
        f.Y(x, r) = static_cast<std::uint8_t>(subject ? 60 : 110 + (x * 7 + r * 3) % 9);
        f.U(x, r) = static_cast<std::uint8_t>(subject ? 180 : 90 + x / 2 % 3);
        f.V(x, r) = static_cast<std::uint8_t>(subject ? 90 : 60 + r / 2 % 3);
        backdrop += !subject;
      }
    }
    const std::optional<Suggestion> s = suggestKey(f.view());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->step, 1);
    EXPECT_EQ(s->stats.pixels, backdrop);
    EXPECT_DOUBLE_EQ(s->backdropFraction, double(backdrop) / (w * h));
    EXPECT_DOUBLE_EQ(s->keyedFraction, keyedFraction(f.view(), s->call));
    const Rect all{0, 0, w, h};
    EXPECT_GE(matchShare(f, all, s->call.y, s->call.u, s->call.v, s->call.lumaTolerance,
                         s->call.chromaTolerance),
              0.99 * double(backdrop) / (w * h));
  }
}

// A large frame is measured on a grid; the call stays that of the whole.
TEST(SuggestKey, LargeFramesAreMeasuredOnAGrid) {
  std::mt19937 rng(5);
  TestFrame f(1920, 1080);
  std::normal_distribution<double> ny(100, 4), nc(0, 2);
  for (int r = 0; r < 1080; ++r) {
    for (int x = 0; x < 1920; ++x) {
      const bool subject = x >= 600 && x < 1300 && r >= 300;
      f.Y(x, r) =
          static_cast<std::uint8_t>(subject ? 150 : std::clamp<int>(std::lround(ny(rng)), 0, 255));
      if (x % 2 == 0 && r % 2 == 0) {
        f.U(x, r) = static_cast<std::uint8_t>(subject ? 150 : 100 + std::lround(nc(rng)));
        f.V(x, r) = static_cast<std::uint8_t>(subject ? 170 : 60 + std::lround(nc(rng)));
      }
    }
  }
  const std::optional<Suggestion> s = suggestKey(f.view());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->step, 3);
  const KeyCall whole = keyForRegion(f.view(), Rect{0, 0, 1920, 300});
  EXPECT_NEAR(s->call.y, whole.y, 1);
  EXPECT_NEAR(s->call.u, whole.u, 1);
  EXPECT_NEAR(s->call.v, whole.v, 1);
  // Fitted on the grid, the call still matches nearly 99% of every backdrop
  // pixel: the top band and the sides beside the subject.
  const KeyCall& c = s->call;
  const double top =
      matchShare(f, Rect{0, 0, 1920, 300}, c.y, c.u, c.v, c.lumaTolerance, c.chromaTolerance);
  const double left =
      matchShare(f, Rect{0, 300, 600, 780}, c.y, c.u, c.v, c.lumaTolerance, c.chromaTolerance);
  EXPECT_GE((top * 1920 * 300 + left * 600 * 780) / (1920 * 300 + 600 * 780), 0.985);
  EXPECT_NEAR(s->backdropFraction, 1 - 700.0 * 780 / (1920 * 1080), 0.005);
  EXPECT_DOUBLE_EQ(s->keyedFraction, keyedFraction(f.view(), s->call));
}

}  // namespace
}  // namespace vantrell::analysis
