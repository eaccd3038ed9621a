#include "analysis/key_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "analysis/clip_key.h"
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

namespace vantrell::analysis {
namespace {

// Frames of a backdrop whose light falls frame by frame, with a gradient and
// noise, and a subject block of one colour moving across it.
struct DriftingClip {
  static constexpr int kWidth = 96, kHeight = 64;
  std::vector<TestFrame> frames;

  static bool subject(int n, int x, int r) {
    const int left = 8 + 6 * n;
    return x >= left && x < left + 24 && r >= 20 && r < 52;
  }

  // The light falls by `drift` from the first frame to the last.
  DriftingClip(int count, int subjectY, int subjectU, int subjectV, double drift = 0.2) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(-3, 3);
    for (int n = 0; n < count; ++n) {
      TestFrame f(kWidth, kHeight);
      const double light = 1 - drift * n / std::max(1, count - 1);
      for (int r = 0; r < kHeight; ++r) {
        for (int x = 0; x < kWidth; ++x) {
          const bool s = subject(n, x, r);
          const double shade = light * (0.85 + 0.15 * x / kWidth);
          f.Y(x, r) =
              static_cast<std::uint8_t>(s ? subjectY : std::lround(130 * shade) + noise(rng));
          if (x % 2 == 0 && r % 2 == 0) {
            f.U(x, r) = static_cast<std::uint8_t>(s ? subjectU
                                                    : std::lround(128 - 40 * shade) + noise(rng));
            f.V(x, r) = static_cast<std::uint8_t>(s ? subjectV
                                                    : std::lround(128 - 70 * shade) + noise(rng));
          }
        }
      }
      frames.push_back(std::move(f));
    }
  }

  std::vector<FrameSample> samples() const {
    std::vector<FrameSample> out;
    for (size_t n = 0; n < frames.size(); ++n) {
      out.push_back(sampleFrame(frames[n].view(), static_cast<int>(n)));
    }
    return out;
  }

  // The shares of frame n's backdrop and subject, three pixels or more from
  // the subject's edge, that the call keys.
  std::pair<double, double> keyed(int n, const KeyCall& c) {
    TestFrame& f = frames[n];
    long long b = 0, bk = 0, s = 0, sk = 0;
    for (int r = 0; r < kHeight; ++r) {
      for (int x = 0; x < kWidth; ++x) {
        bool near = false, core = true;
        for (int dy = -3; dy <= 3; ++dy) {
          for (int dx = -3; dx <= 3; ++dx) {
            const bool in =
                subject(n, std::clamp(x + dx, 0, kWidth - 1), std::clamp(r + dy, 0, kHeight - 1));
            near = near || in;
            core = core && in;
          }
        }
        const bool k = within(f.Y(x, r), c.y, c.lumaTolerance) &&
                       within(f.U(x, r), c.u, c.chromaTolerance) &&
                       within(f.V(x, r), c.v, c.chromaTolerance);
        if (!near) {
          ++b;
          bk += k;
        } else if (core) {
          ++s;
          sk += k;
        }
      }
    }
    return {double(bk) / b, double(sk) / s};
  }
};

// One call for every frame as the light falls: each frame's backdrop keyed,
// the subject not, the tolerances widened past the smallest that cover, and
// the shares it reports those of the filter's own test.
TEST(KeyAcrossFrames, CoversEveryFrameAsTheLightFalls) {
  DriftingClip clip(9, 150, 170, 150);
  const std::optional<ClipKey> k = keyAcrossFrames(clip.samples(), std::nullopt);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->holds);
  EXPECT_EQ(k->step, 1);
  const KeyCall& c = k->call;
  EXPECT_GT(c.lumaTolerance, k->cover.lumaTolerance);
  EXPECT_GT(c.chromaTolerance, k->cover.chromaTolerance);
  EXPECT_LE(c.lumaTolerance, 2 * k->cover.lumaTolerance);
  EXPECT_LE(c.chromaTolerance, 2 * k->cover.chromaTolerance);
  ASSERT_EQ(k->frames.size(), 9u);
  for (int n = 0; n < 9; ++n) {
    SCOPED_TRACE(n);
    const auto [backdrop, subject] = clip.keyed(n, c);
    EXPECT_EQ(backdrop, 1.0);
    EXPECT_EQ(subject, 0.0);
    const SampledFrame& f = k->frames[n];
    EXPECT_EQ(f.frame, n);
    EXPECT_TRUE(f.found && f.covered);
    EXPECT_DOUBLE_EQ(f.keyed, keyedFraction(clip.frames[n].view(), c));
  }
  // Frame 0 alone knows nothing of the dark end: its smallest cover misses
  // much of it.
  const std::optional<ClipKey> first =
      keyAcrossFrames({sampleFrame(clip.frames[0].view(), 0)}, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_LT(clip.keyed(8, first->cover).first, 0.9);
}

// The nearest other colour bounds the widening: the nearer it is, the less
// the chroma tolerance grows, and it is never keyed.
TEST(KeyAcrossFrames, TheNearestOtherColourBoundsTheWidening) {
  // The backdrop's chroma runs over U 88..100, V 58..79; the subject's, of
  // another hue and the backdrop's luma, lies `gap` above its U.
  int previous = 256;
  for (const int gap : {70, 45, 30, 29}) {
    SCOPED_TRACE(gap);
    DriftingClip clip(3, 100, 100 + gap, 70);
    const std::optional<ClipKey> k = keyAcrossFrames(clip.samples(), std::nullopt);
    ASSERT_TRUE(k);
    EXPECT_TRUE(k->holds);
    EXPECT_LT(k->chromaRoom, 256);
    EXPECT_LT(k->call.chromaTolerance, k->chromaRoom);
    // Where twice the box does not bound it, the last value keyed lies
    // halfway between the box's last and the other colour's nearest.
    const int last = k->call.chromaTolerance - 1, coverLast = k->cover.chromaTolerance - 1;
    if (last < 2 * k->cover.chromaTolerance - 1) {
      EXPECT_LE(std::abs(2 * last - (coverLast + k->chromaRoom)), 1);
    }
    EXPECT_LE(k->call.chromaTolerance, previous);
    previous = k->call.chromaTolerance;
    for (int n = 0; n < 3; ++n) {
      const auto [backdrop, subject] = clip.keyed(n, k->call);
      EXPECT_EQ(backdrop, 1.0) << n;
      EXPECT_EQ(subject, 0.0) << n;
    }
  }
  EXPECT_LT(previous, 2 * 15);
}

// One cell of a subject whose colour strays near the backdrop's (a thin
// string's blend) does not bound the widening; two do. The stray colour is
// a patch's, far brighter than the backdrop, so the patch itself does not.
TEST(KeyAcrossFrames, ALoneCellDoesNotBoundTheWidening) {
  constexpr int kW = 128, kH = 96, kStray = 15;  // the stray colour's distance in U
  for (const int cells : {1, 2}) {
    SCOPED_TRACE(cells);
    TestFrame f(kW, kH);
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> noise(-7, 7);
    for (int r = 0; r < kH; ++r) {
      for (int x = 0; x < kW; ++x) {
        const bool subject = x >= 40 && x < 88 && r >= 24 && r < 72;
        const bool patch = x >= 44 && x < 56 && r >= 28 && r < 40;
        // The stray cells in the subject's middle, far from its edges.
        const bool stray = r / 2 == 24 && (x / 2 == 32 || (cells == 2 && x / 2 == 33));
        f.Y(x, r) = static_cast<std::uint8_t>(patch ? 200 : 120 + noise(rng) / 2);
        if (x % 2 == 0 && r % 2 == 0) {
          f.U(x, r) = static_cast<std::uint8_t>(stray || patch ? 100 + kStray
                                                : subject      ? 170
                                                               : 100 + noise(rng));
          f.V(x, r) = static_cast<std::uint8_t>(subject ? 80 : 80 + noise(rng));
        }
      }
    }
    const std::optional<ClipKey> k = keyAcrossFrames({sampleFrame(f.view(), 0)}, std::nullopt);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->holds);
    ASSERT_LT(k->cover.chromaTolerance, kStray);
    if (cells == 1) {
      EXPECT_GT(k->chromaRoom, 2 * kStray);
      EXPECT_GT(k->call.chromaTolerance, kStray);
    } else {
      EXPECT_LE(k->chromaRoom, kStray);
      EXPECT_LE(k->call.chromaTolerance, kStray);
    }
    EXPECT_FALSE(within(170, k->call.u, k->call.chromaTolerance));
    EXPECT_FALSE(within(200, k->call.y, k->call.lumaTolerance));
  }
}

// A clean black backdrop's box is a few values wide; beside a white block's
// edges the encoder's ringing moves its chroma by 7, within the band the
// finder leaves out of its measure. The widening reaches it.
TEST(KeyAcrossFrames, ABlackBackdropKeysItsRingingBesideEdges) {
  constexpr int kW = 128, kH = 96;
  TestFrame f(kW, kH);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> noise(-1, 1);
  const Rect block{40, 24, 48, 48};
  const auto inBlock = [&](int x, int r) {
    return x >= block.x && x < block.x + block.width && r >= block.y && r < block.y + block.height;
  };
  // Chroma samples 4 pixels out from the block's edge.
  const auto ringing = [&](int x, int r) {
    const int dx = std::max({block.x - x, x - (block.x + block.width - 1), 0});
    const int dy = std::max({block.y - r, r - (block.y + block.height - 1), 0});
    return std::max(dx, dy) == 4;
  };
  long long ringed = 0;
  for (int r = 0; r < kH; ++r) {
    for (int x = 0; x < kW; ++x) {
      f.Y(x, r) = static_cast<std::uint8_t>(inBlock(x, r) ? 235 : 17 + noise(rng));
      if (x % 2 == 0 && r % 2 == 0) {
        const bool rings = ringing(x, r) && (x / 2 + r / 2) % 2 == 0;
        ringed += rings;
        f.U(x, r) = static_cast<std::uint8_t>(inBlock(x, r) ? 128 : rings ? 135 : 128 + noise(rng));
        f.V(x, r) = static_cast<std::uint8_t>(inBlock(x, r) ? 128 : rings ? 121 : 128 + noise(rng));
      }
    }
  }
  ASSERT_GT(ringed, 0);
  const std::optional<ClipKey> k = keyAcrossFrames({sampleFrame(f.view(), 0)}, std::nullopt);
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->holds);
  EXPECT_LE(k->cover.chromaTolerance, 3);
  const KeyCall& c = k->call;
  EXPECT_TRUE(within(135, c.u, c.chromaTolerance) && within(121, c.v, c.chromaTolerance));
  EXPECT_FALSE(within(235, c.y, c.lumaTolerance));
}

// A lit cloth's hot spot, half again its light at the peak, is too small for
// the cover. With nothing of another colour at the backdrop's chroma the box
// widens to key it all: a smooth spot the falloff takes in, and a sharp one
// of a richer colour beside the backdrop. A white patch of the backdrop's
// chroma bounds the luma and stays unkeyed.
TEST(KeyAcrossFrames, AHotSpotIsKeyedWhenNoOtherColourLiesAtItsChroma) {
  constexpr int kW = 384, kH = 288, kSpotX = 300, kSpotY = 220;
  struct Case {
    const char* name;
    bool sharp, patch;
  };
  for (const Case& t : {Case{"smooth spot", false, false}, Case{"sharp spot", true, false},
                        Case{"white patch", false, true}}) {
    SCOPED_TRACE(t.name);
    TestFrame f(kW, kH);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-3, 3);
    const auto inSubject = [](int x, int r) { return x >= 60 && x < 160 && r >= 60 && r < 200; };
    const auto inPatch = [&](int x, int r) {
      return t.patch && x >= 200 && x < 240 && r >= 40 && r < 80;
    };
    // 0 to 1: a cone 14 pixels in radius, or a disc of 10 at its full light.
    const auto spot = [&](int x, int r) {
      const double d = std::hypot(x - kSpotX, r - kSpotY);
      return t.sharp ? (d < 10 ? 1.0 : 0.0) : std::max(0.0, 1 - d / 14);
    };
    for (int r = 0; r < kH; ++r) {
      for (int x = 0; x < kW; ++x) {
        f.Y(x, r) = static_cast<std::uint8_t>(
            inPatch(x, r)     ? 235
            : inSubject(x, r) ? 120
                              : 120 + std::lround(55 * spot(x, r)) + noise(rng));
        if (x % 2 == 0 && r % 2 == 0) {
          const int richer = t.sharp ? std::lround(6 * spot(x, r)) : 0;
          f.U(x, r) = static_cast<std::uint8_t>(inSubject(x, r) ? 170 : 100 - richer + noise(rng));
          f.V(x, r) = static_cast<std::uint8_t>(inSubject(x, r) ? 150 : 80 - richer + noise(rng));
        }
      }
    }
    const std::optional<ClipKey> k = keyAcrossFrames({sampleFrame(f.view(), 0)}, std::nullopt);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->holds);
    const KeyCall& c = k->call;
    // The cover leaves the spot's peak out: it is less than its 0.5%.
    ASSERT_FALSE(within(170, c.y, k->cover.lumaTolerance));
    long long spotPixels = 0, spotKeyed = 0;
    for (int r = 0; r < kH; ++r) {
      for (int x = 0; x < kW; ++x) {
        const bool keyed = within(f.Y(x, r), c.y, c.lumaTolerance) &&
                           within(f.U(x, r), c.u, c.chromaTolerance) &&
                           within(f.V(x, r), c.v, c.chromaTolerance);
        if (inSubject(x, r) || inPatch(x, r)) {
          EXPECT_FALSE(keyed) << x << "," << r;
        } else if (spot(x, r) > 0) {
          ++spotPixels;
          spotKeyed += keyed;
        }
      }
    }
    if (t.patch) {
      EXPECT_LT(k->lumaRoom, 256);
    } else {
      EXPECT_EQ(k->lumaRoom, 256);
      EXPECT_EQ(spotKeyed, spotPixels);
    }
  }
}

// A purple sign in a halo of its colour half blended into the backdrop,
// 10 pixels wide: the halo lies beyond the edge band but is neither backdrop
// nor subject, and the widening goes on past it toward the sign's own
// colour. Small particles in such halos, all near the backdrop, are measured
// whole: their halos bound it.
TEST(KeyAcrossFrames, AHaloDoesNotBoundTheWidening) {
  constexpr int kW = 256, kH = 192, kHalo = 10;
  const Rect sign{78, 56, 100, 80};
  for (const bool particles : {false, true}) {
    SCOPED_TRACE(particles ? "particles" : "sign");
    TestFrame f(kW, kH);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> noise(-2, 2);
    // 1 on the subject, 0.5 on its halo, 0 on the backdrop.
    const auto alphaAt = [&](int x, int r) {
      // Particles 12 across every 64, their halo reaching into the next cell.
      const Rect at =
          particles ? Rect{x - (x + 20) % 64 + 20, r - (r + 20) % 64 + 20, 12, 12} : sign;
      const int dx = std::max({at.x - x, x - (at.x + at.width - 1), 0});
      const int dy = std::max({at.y - r, r - (at.y + at.height - 1), 0});
      const int d = std::max(dx, dy);
      return d == 0 ? 1.0 : d <= kHalo ? 0.5 : 0.0;
    };
    for (int r = 0; r < kH; ++r) {
      for (int x = 0; x < kW; ++x) {
        f.Y(x, r) = static_cast<std::uint8_t>(130 + noise(rng));
        if (x % 2 == 0 && r % 2 == 0) {
          const double a = std::max(alphaAt(x, r), alphaAt(x + 1, r + 1));
          f.U(x, r) = static_cast<std::uint8_t>(std::lround(88 + 82 * a) + noise(rng));
          f.V(x, r) = static_cast<std::uint8_t>(std::lround(58 + 92 * a) + noise(rng));
        }
      }
    }
    const std::optional<ClipKey> k = keyAcrossFrames({sampleFrame(f.view(), 0)}, std::nullopt);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->holds);
    // The halo stands 46 from the backdrop in V, the sign 92.
    if (particles) {
      EXPECT_LE(k->chromaRoom, 50);
    } else {
      EXPECT_GE(k->chromaRoom, 80);
    }
    long long subject = 0, keyed = 0;
    for (int r = 0; r < kH; ++r) {
      for (int x = 0; x < kW; ++x) {
        if (alphaAt(x, r) == 0) continue;
        ++subject;
        keyed += within(f.Y(x, r), k->call.y, k->call.lumaTolerance) &&
                 within(f.U(x, r), k->call.u, k->call.chromaTolerance) &&
                 within(f.V(x, r), k->call.v, k->call.chromaTolerance);
      }
    }
    EXPECT_EQ(keyed, 0) << "of " << subject;
  }
}

// Light that falls by half takes the backdrop's chroma far enough that the
// box that covers every frame takes in a colour of the subject's: the key
// says so, keeps off the subject, and marks the frames it leaves short.
TEST(KeyAcrossFrames, SaysWhenNoCallCoversEveryFrame) {
  DriftingClip clip(9, 100, 82, 96, 0.5);
  const std::optional<ClipKey> k = keyAcrossFrames(clip.samples(), std::nullopt);
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->holds);
  int failed = 0;
  for (int n = 0; n < 9; ++n) {
    EXPECT_LE(clip.keyed(n, k->call).second, 0.001) << n;
    failed += !k->frames[n].covered;
    EXPECT_EQ(k->frames[n].covered, k->frames[n].backdropKeyed >= kCoverShare) << n;
  }
  EXPECT_GT(failed, 0);
}

// A range sampled with gaps that no one call keys is read whole: the frames
// the samples lack are read, in order, and the compromise keeps off the
// subject in each. One that a call keys, or whose frames cannot be read
// again, keeps its samples.
TEST(KeyAcrossRange, AShortRangeNoCallKeysIsReadWhole) {
  constexpr int kCount = 30;
  for (const double drift : {0.5, 0.1}) {
    SCOPED_TRACE(drift);
    DriftingClip clip(kCount, 100, 82, 96, drift);
    const std::vector<int> positions = samplePositions(0, kCount - 1);
    ASSERT_LT(positions.size(), static_cast<size_t>(kCount));
    std::vector<FrameSample> samples;
    for (const int n : positions) samples.push_back(sampleFrame(clip.frames[n].view(), n));
    const std::optional<ClipKey> sampled = keyAcrossFrames(samples, std::nullopt);
    ASSERT_TRUE(sampled);
    EXPECT_EQ(sampled->holds, drift < 0.3);

    std::vector<FrameSample> kept = samples;
    const std::optional<ClipKey> unread = keyAcrossRange(&kept, std::nullopt, {});
    ASSERT_TRUE(unread);
    EXPECT_EQ(kept.size(), positions.size());
    EXPECT_EQ(unread->call.u, sampled->call.u);
    EXPECT_EQ(unread->call.chromaTolerance, sampled->call.chromaTolerance);

    std::vector<int> read;
    const std::optional<ClipKey> k = keyAcrossRange(&samples, std::nullopt, [&](int n) {
      read.push_back(n);
      return sampleFrame(clip.frames[n].view(), n);
    });
    ASSERT_TRUE(k);
    EXPECT_EQ(k->holds, sampled->holds);
    if (sampled->holds) {
      EXPECT_TRUE(read.empty());
      EXPECT_EQ(samples.size(), positions.size());
      continue;
    }
    std::vector<int> missing;
    for (int n = 0; n < kCount; ++n) {
      if (!std::binary_search(positions.begin(), positions.end(), n)) missing.push_back(n);
    }
    EXPECT_EQ(read, missing);
    ASSERT_EQ(samples.size(), static_cast<size_t>(kCount));
    ASSERT_EQ(k->frames.size(), static_cast<size_t>(kCount));
    for (int n = 0; n < kCount; ++n) {
      EXPECT_EQ(samples[n].frame, n);
      EXPECT_EQ(k->frames[n].frame, n);
      // The subject crosses the frame by frame 14.
      if (8 + 6 * n < DriftingClip::kWidth) {
        EXPECT_LE(clip.keyed(n, k->call).second, 0.001) << n;
      }
    }
    // The runs one call keys are of the frames first sampled.
    for (const ClipPart& p : k->parts) {
      EXPECT_TRUE(std::binary_search(positions.begin(), positions.end(), p.first)) << p.first;
      EXPECT_TRUE(std::binary_search(positions.begin(), positions.end(), p.last)) << p.last;
    }
  }
}

// When no call holds, the best is still the backdrop's key, and the runs of
// frames that one call does key are named, each call holding in its run.
TEST(KeyAcrossFrames, NamesTheRunsOfFramesThatOneCallKeys) {
  DriftingClip clip(9, 100, 82, 96, 0.5);
  const std::optional<ClipKey> k = keyAcrossFrames(clip.samples(), std::nullopt);
  ASSERT_TRUE(k);
  ASSERT_FALSE(k->holds);
  EXPECT_GE(k->call.u, k->stats.u.p1);
  EXPECT_LE(k->call.u, k->stats.u.p99);
  EXPECT_GE(k->call.v, k->stats.v.p1);
  EXPECT_LE(k->call.v, k->stats.v.p99);
  EXPECT_GE(k->call.y, k->stats.y.p1);
  EXPECT_LE(k->call.y, k->stats.y.p99);
  ASSERT_GE(k->parts.size(), 2u);
  int next = 0;
  for (const ClipPart& p : k->parts) {
    SCOPED_TRACE(std::to_string(p.first) + ".." + std::to_string(p.last));
    EXPECT_GE(p.first, next);
    EXPECT_LE(p.first, p.last);
    next = p.last + 1;
    for (int n = p.first; n <= p.last; ++n) {
      const auto [backdrop, subject] = clip.keyed(n, p.call);
      EXPECT_GE(backdrop, 0.99) << n;
      EXPECT_LE(subject, 0.001) << n;
    }
  }
}

// A clip cut from two shoots: the key is the backdrop of most frames, and the
// frames of the other are said to lack it, though their subject wears a
// colour near it.
TEST(KeyAcrossFrames, TwoBackdropsInOneClipKeyTheOneMostFramesHave) {
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> noise(-2, 2);
  std::vector<FrameSample> samples;
  for (int n = 0; n < 5; ++n) {
    TestFrame f(64, 48);
    const bool green = n < 3;
    for (int r = 0; r < 48; ++r) {
      for (int x = 0; x < 64; ++x) {
        const bool subject = x >= 24 && x < 40 && r >= 12;
        f.Y(x, r) = static_cast<std::uint8_t>((subject ? 160 : green ? 117 : 60) + noise(rng));
        if (x % 2 == 0 && r % 2 == 0) {
          const int u = subject ? (green ? 110 : 112) : green ? 100 : 200;
          const int v = subject ? (green ? 150 : 96) : green ? 80 : 110;
          f.U(x, r) = static_cast<std::uint8_t>(u + noise(rng));
          f.V(x, r) = static_cast<std::uint8_t>(v + noise(rng));
        }
      }
    }
    samples.push_back(sampleFrame(f.view(), n));
  }
  const std::optional<ClipKey> k = keyAcrossFrames(samples, std::nullopt);
  ASSERT_TRUE(k);
  EXPECT_NEAR(k->call.u, 100, 3);
  EXPECT_NEAR(k->call.v, 80, 3);
  ASSERT_EQ(k->frames.size(), 5u);
  for (int n = 0; n < 5; ++n) EXPECT_EQ(k->frames[n].found, n < 3) << n;
}

// Backdrops of every light, and subjects that share their hue: a frame of
// 96x64 with noise, its subject a block in the middle and a bar across it.
TEST(KeyAcrossFrames, KeysBackdropsOfEveryLightAndSparesSubjectsOfTheirHue) {
  struct Colour {
    int y, u, v;
  };
  struct Case {
    const char* name;
    Colour backdrop, subject, bar;
    double falloff;  // the light left in the corners, luma and chroma alike
  };
  const Case cases[] = {
      {"dark green, red and white", {44, 115, 108}, {82, 90, 240}, {220, 128, 128}, 1},
      {"black, white and grey", {16, 128, 128}, {235, 128, 128}, {70, 128, 128}, 1},
      {"green, dark text at half its light", {117, 100, 80}, {66, 114, 104}, {160, 60, 140}, 1},
      {"green, a greenish costume", {117, 100, 80}, {113, 122, 116}, {160, 60, 140}, 1},
      {"lime, vignetted to a third", {150, 70, 104}, {60, 140, 124}, {200, 110, 150}, 0.35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> noise(-2, 2);
    const int w = 96, h = 64;
    const auto inSubject = [](int x, int r) {
      return (x >= 36 && x < 60 && r >= 16 && r < 56) || (x >= 8 && x < 88 && r >= 4 && r < 10);
    };
    std::vector<TestFrame> frames;
    std::vector<FrameSample> samples;
    for (int n = 0; n < 3; ++n) {
      TestFrame f(w, h);
      for (int r = 0; r < h; ++r) {
        for (int x = 0; x < w; ++x) {
          const double d = std::hypot(x - w / 2.0, r - h / 2.0) / std::hypot(w / 2.0, h / 2.0);
          const double light = 1 - (1 - c.falloff) * d * d;
          const bool bar = r < 10;
          Colour p = inSubject(x, r) ? (bar ? c.bar : c.subject) : c.backdrop;
          if (!inSubject(x, r)) {
            p = Colour{16 + static_cast<int>(std::lround((p.y - 16) * light)),
                       128 + static_cast<int>(std::lround((p.u - 128) * light)),
                       128 + static_cast<int>(std::lround((p.v - 128) * light))};
          }
          f.Y(x, r) = static_cast<std::uint8_t>(std::clamp(p.y + noise(rng), 0, 255));
          if (x % 2 == 0 && r % 2 == 0) {
            f.U(x, r) = static_cast<std::uint8_t>(std::clamp(p.u + noise(rng), 0, 255));
            f.V(x, r) = static_cast<std::uint8_t>(std::clamp(p.v + noise(rng), 0, 255));
          }
        }
      }
      samples.push_back(sampleFrame(f.view(), n));
      frames.push_back(std::move(f));
    }
    const std::optional<ClipKey> k = keyAcrossFrames(samples, std::nullopt);
    ASSERT_TRUE(k);
    EXPECT_TRUE(k->holds);
    // The clip's call keys the backdrop up to the subject's edge; the
    // frame's own, its smallest cover, what lies away from other colours.
    const std::optional<Suggestion> one = suggestKey(frames[0].view());
    ASSERT_TRUE(one);
    for (const auto& [call, band] : {std::pair{k->call, 2}, std::pair{one->call, kEdgeBand}}) {
      for (TestFrame& f : frames) {
        long long b = 0, bk = 0, s = 0, sk = 0;
        for (int r = 0; r < h; ++r) {
          for (int x = 0; x < w; ++x) {
            bool near = false;
            for (int dy = -band; dy <= band; ++dy) {
              for (int dx = -band; dx <= band; ++dx) near = near || inSubject(x + dx, r + dy);
            }
            const bool keyed = within(f.Y(x, r), call.y, call.lumaTolerance) &&
                               within(f.U(x, r), call.u, call.chromaTolerance) &&
                               within(f.V(x, r), call.v, call.chromaTolerance);
            if (inSubject(x, r)) {
              ++s;
              sk += keyed;
            } else if (!near) {
              ++b;
              bk += keyed;
            }
          }
        }
        EXPECT_GE(double(bk) / b, 0.99) << maskCallText(call);
        EXPECT_EQ(sk, 0) << maskCallText(call);
      }
    }
  }
}

// Every frame of a short range; else the first, the last and 16 to 32
// between, evenly spaced.
TEST(KeyAcrossFrames, SamplePositionsSpanTheRangeEvenly) {
  struct Case {
    int first, last;
    size_t count;
  };
  for (const Case& c : {Case{0, 0, 1}, Case{5, 22, 18}, Case{0, 18, 18}, Case{0, 99, 18},
                        Case{10, 409, 34}, Case{0, 2999, 34}, Case{7, 200, 26}}) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    const std::vector<int> at = samplePositions(c.first, c.last);
    ASSERT_EQ(at.size(), c.count);
    EXPECT_EQ(at.front(), c.first);
    EXPECT_EQ(at.back(), c.last);
    int least = INT_MAX, most = 0;
    for (size_t i = 1; i < at.size(); ++i) {
      least = std::min(least, at[i] - at[i - 1]);
      most = std::max(most, at[i] - at[i - 1]);
    }
    if (at.size() > 1) {
      EXPECT_GE(least, 1);
      EXPECT_LE(most - least, 1);
    }
  }
}

// The rectangle names its colour; one that caught the subject holds two.
TEST(KeyAcrossFrames, ARectangleNamesItsColourAndWarnsOfASecond) {
  DriftingClip clip(1, 150, 170, 150);
  const FrameSample s = sampleFrame(clip.frames[0].view(), 0);
  const RectColours plain = coloursOfRect(s, clip.frames[0].view(), Rect{60, 4, 30, 12});
  EXPECT_FALSE(plain.second);
  EXPECT_EQ(plain.share, 1.0);
  EXPECT_LE(std::abs((plain.seed >> 8) - 95), 6);
  EXPECT_LE(std::abs((plain.seed & 255) - 68), 8);
  // Four tenths on the subject (x 8..31, rows 20..51).
  const RectColours both = coloursOfRect(s, clip.frames[0].view(), Rect{0, 30, 60, 10});
  ASSERT_TRUE(both.second);
  EXPECT_EQ(plain.seed, both.seed);
  EXPECT_NEAR(both.share, 0.6, 0.02);
  EXPECT_NEAR(both.secondShare, 0.4, 0.02);
  EXPECT_LE(std::abs((*both.second >> 8) - 170), 2);
  // Seeded by the rectangle, the key is the backdrop's.
  const std::optional<ClipKey> k = keyAcrossFrames({s}, both.seed);
  ASSERT_TRUE(k);
  EXPECT_EQ(clip.keyed(0, k->call), (std::pair<double, double>{1.0, 0.0}));
}

// A rectangle keys its colour across the range's samples and its own frame,
// put in frame order when the range has none of it: the call is the one
// found on those samples, seeded by the rectangle, and keys its frame.
TEST(KeyAcrossFrames, ARectangleKeysAcrossTheRangeAndItsOwnFrame) {
  DriftingClip clip(9, 150, 170, 150);
  const std::vector<FrameSample> all = clip.samples();
  const Rect r{60, 4, 30, 12};
  struct Case {
    std::vector<int> range;
    int held;
    std::vector<int> frames;
  };
  for (const Case& c : {Case{{0, 4, 8}, 2, {0, 2, 4, 8}}, Case{{0, 4, 8}, 4, {0, 4, 8}},
                        Case{{2, 4}, 0, {0, 2, 4}}, Case{{0, 4}, 8, {0, 4, 8}}, Case{{}, 6, {6}}}) {
    SCOPED_TRACE("held " + std::to_string(c.held));
    std::vector<FrameSample> range, want;
    for (const int n : c.range) range.push_back(all[n]);
    for (const int n : c.frames) want.push_back(all[n]);
    const RectKey k = keyForRect(all[c.held], clip.frames[c.held].view(), r, range);
    EXPECT_EQ(k.frames, c.frames);
    const RectColours colours = coloursOfRect(all[c.held], clip.frames[c.held].view(), r);
    EXPECT_EQ(k.colours.seed, colours.seed);
    const std::optional<ClipKey> alone = keyAcrossFrames(want, colours.seed);
    ASSERT_TRUE(k.key && alone);
    const KeyCall a = k.key->call, b = alone->call;
    EXPECT_EQ(std::vector<int>({a.y, a.u, a.v, a.lumaTolerance, a.chromaTolerance}),
              std::vector<int>({b.y, b.u, b.v, b.lumaTolerance, b.chromaTolerance}));
    EXPECT_EQ(clip.keyed(c.held, a).first, 1.0);
  }
}

}  // namespace
}  // namespace vantrell::analysis
