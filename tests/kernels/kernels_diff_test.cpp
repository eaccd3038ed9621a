// Every vector path against the scalar kernels, byte for byte, in the manner of
// FFmpeg's checkasm: random frames of many shapes, frames crafted around the
// key so that every vote and chroma outcome occurs, and tolerances at their
// edges. A path this CPU cannot run is skipped, not passed. The random frames
// come from a seed drawn each run and printed; VANTRELL_TEST_SEED=N replays it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "filters/kernels/kernels.h"
#include "tests/support/test_frames.h"

namespace vantrell::kernels {

void PrintTo(KernelPath path, std::ostream* out) {
  *out << pathName(path);
}

namespace {

using testing::FrameShape;
using testing::TestFrame;

constexpr std::array<int32_t, 11> kEdgeTolerances = {INT_MIN, -1,  0,   1,   2,      127,
                                                     128,     255, 256, 257, INT_MAX};
constexpr std::array<int, 4> kEdgeKeys = {0, 1, 254, 255};

std::string describe(const KeyColourSettings& key) {
  std::ostringstream out;
  out << "key (" << int(key.keyY) << ", " << int(key.keyU) << ", " << int(key.keyV)
      << ") tolerances " << key.lumaTolerance << "/" << key.chromaTolerance;
  return out.str();
}

// The random inputs' seed: VANTRELL_TEST_SEED when it is set, to replay a run,
// else a new one each run. Said once on standard output, and in the message of
// every failure of a test that draws from it.
uint32_t runSeed() {
  static const uint32_t seed = [] {
    const char* given = std::getenv("VANTRELL_TEST_SEED");
    uint32_t s = 0;
    if (given && *given) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(given, &end, 0);
      if (*end || v > UINT32_MAX || *given == '-') {
        throw std::invalid_argument(std::string("VANTRELL_TEST_SEED=") + given +
                                    " is not a number from 0 to 4294967295");
      }
      s = static_cast<uint32_t>(v);
    } else {
      s = std::random_device{}();
    }
    std::printf("random inputs from VANTRELL_TEST_SEED=%u\n", static_cast<unsigned>(s));
    std::fflush(stdout);
    return s;
  }();
  return seed;
}

class Random {
 public:
  // Each test its own stream of the run's seed.
  explicit Random(uint32_t stream)
      : trace_(__FILE__, __LINE__, "replay with VANTRELL_TEST_SEED=" + std::to_string(runSeed())),
        engine_(runSeed() ^ stream) {}
  int in(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  uint8_t byte() { return static_cast<uint8_t>(in(0, 255)); }
  std::mt19937& engine() { return engine_; }

  uint8_t key() { return chance(0.5) ? static_cast<uint8_t>(kEdgeKeys[in(0, 3)]) : byte(); }
  int32_t tolerance() {
    return chance(0.6) ? kEdgeTolerances[in(0, kEdgeTolerances.size() - 1)] : in(1, 300);
  }
  // As wide as the row, or wider by a little or by a lot.
  ptrdiff_t pitch(int rowSize) {
    switch (in(0, 2)) {
      case 0: return rowSize;
      case 1: return rowSize + in(1, 17);
      default: return (rowSize + 64 + in(0, 63)) & ~63;
    }
  }
  // narrowChroma: a mask destination may carry chroma planes narrower than the
  // source's, which the mask still fills exactly.
  FrameShape shape(int width, int height, bool narrowChroma = false) {
    FrameShape s{width, height, pitch(width), 0, chance(0.5)};
    if (chance(0.1)) {
      s.extraChromaColumns = in(0, 40);
      s.extraChromaRows = in(0, 3);
    } else if (narrowChroma && chance(0.3)) {
      s.extraChromaColumns = -in(0, (width - 1) / 2);
    }
    s.pitchC = pitch((width + 1) / 2 + s.extraChromaColumns);
    return s;
  }

 private:
  ::testing::ScopedTrace trace_;
  std::mt19937 engine_;
};

void fillRandom(const TestFrame& frame, Random& random) {
  for (const testing::TestPlane* plane : {&frame.y, &frame.u, &frame.v}) {
    for (int r = 0; r < plane->height(); ++r) {
      std::generate_n(plane->row(r), plane->rowSize(), [&] { return random.byte(); });
    }
  }
}

// A sample near the key: inside the tolerance (often right at its edge) or
// just outside it, where the byte range leaves room outside.
uint8_t nearKey(uint8_t key, int32_t tolerance, bool inside, Random& random) {
  const int reach = std::clamp<int32_t>(tolerance, 1, 256) - 1;
  if (!inside) {
    const int d = reach + 1 + (random.chance(0.5) ? 0 : random.in(0, 20));
    const bool upOk = key + d <= 255, downOk = key - d >= 0;
    if (upOk && (!downOk || random.chance(0.5))) return static_cast<uint8_t>(key + d);
    if (downOk) return static_cast<uint8_t>(key - d);
  }
  const int d = random.chance(0.5) ? reach : random.in(0, reach);
  return static_cast<uint8_t>(std::clamp(random.chance(0.5) ? key + d : key - d, 0, 255));
}

// Most blocks near the key: chroma inside, or U or V just outside; then a
// chosen number of the block's luma samples inside.
void fillNearKey(const TestFrame& frame, const KeyColourSettings& key, Random& random) {
  for (int k = 0; k < frame.u.height(); ++k) {
    for (int c = 0; c < frame.u.rowSize(); ++c) {
      const int chromaCase = random.in(0, 9);  // 0: U outside, 1: V outside
      frame.u.row(k)[c] = nearKey(key.keyU, key.chromaTolerance, chromaCase != 0, random);
      frame.v.row(k)[c] = nearKey(key.keyV, key.chromaTolerance, chromaCase != 1, random);
      std::array<bool, 4> inside = {false, false, false, false};
      std::fill_n(inside.begin(), random.in(0, 4), true);
      std::shuffle(inside.begin(), inside.end(), random.engine());
      for (int i = 0; i < 4; ++i) {
        const int r = 2 * k + i / 2, x = 2 * c + i % 2;
        if (r < frame.y.height() && x < frame.y.rowSize()) {
          frame.y.row(r)[x] = nearKey(key.keyY, key.lumaTolerance, inside[i], random);
        }
      }
    }
  }
}

// How often each vote count and chroma outcome occurred, read off the frame
// before and after the scalar snap.
struct Outcomes {
  std::array<int, 5> votes{};  // blocks whose chroma passed, by count
  int uFailed = 0, vFailed = 0, halfway = 0, toKey = 0;

  void add(const TestFrame& before, const TestFrame& after, const KeyColourSettings& key) {
    for (int k = 0; k < before.u.height(); ++k) {
      for (int c = 0; c < before.u.rowSize(); ++c) {
        const uint8_t u = before.u.row(k)[c], v = before.v.row(k)[c];
        if (!withinTolerance(u, key.keyU, key.chromaTolerance)) {
          ++uFailed;
          continue;
        }
        if (!withinTolerance(v, key.keyV, key.chromaTolerance)) {
          ++vFailed;
          continue;
        }
        int count = 0;
        for (int i = 0; i < 4; ++i) {
          const int r = 2 * k + i / 2, x = 2 * c + i % 2;
          if (r < before.y.height() && x < before.y.rowSize() &&
              withinTolerance(before.y.row(r)[x], key.keyY, key.lumaTolerance)) {
            ++count;
          }
        }
        ++votes[count];
        const bool moved = after.u.row(k)[c] != u && after.v.row(k)[c] != v;
        if (count == 2 && moved) ++halfway;
        if (count >= 3 && moved) ++toKey;
      }
    }
  }
};

// The definition written out sample by sample, apart from the kernels' rows:
// the only independent check of the scalar kernels on frames of any size
// (the known answers pin crafted blocks, the vector paths follow the scalar).
void referenceMask(const TestFrame& src, const TestFrame& dst, const KeyColourSettings& k) {
  for (int y = 0; y < src.y.height(); ++y) {
    for (int x = 0; x < src.y.rowSize(); ++x) {
      const bool match = withinTolerance(src.y.row(y)[x], k.keyY, k.lumaTolerance) &&
                         withinTolerance(src.u.row(y / 2)[x / 2], k.keyU, k.chromaTolerance) &&
                         withinTolerance(src.v.row(y / 2)[x / 2], k.keyV, k.chromaTolerance);
      dst.y.row(y)[x] = match ? 255 : 0;
    }
  }
  for (const testing::TestPlane* c : {&dst.u, &dst.v}) {
    for (int y = 0; y < c->height(); ++y) std::fill_n(c->row(y), c->rowSize(), uint8_t{128});
  }
}

// Per 2x2 block (partial at odd edges): chroma gate, luma vote, then chroma
// by count (3-4 the key, 2 the mean rounded up, 0-1 unchanged).
void referenceSnap(const TestFrame& f, const KeyColourSettings& k) {
  for (int by = 0; 2 * by < f.y.height(); ++by) {
    for (int bx = 0; 2 * bx < f.y.rowSize(); ++bx) {
      uint8_t& u = f.u.row(by)[bx];
      uint8_t& v = f.v.row(by)[bx];
      if (!withinTolerance(u, k.keyU, k.chromaTolerance) ||
          !withinTolerance(v, k.keyV, k.chromaTolerance)) {
        continue;
      }
      int count = 0;
      for (int y = 2 * by; y < std::min(2 * by + 2, f.y.height()); ++y) {
        for (int x = 2 * bx; x < std::min(2 * bx + 2, f.y.rowSize()); ++x) {
          uint8_t& sample = f.y.row(y)[x];
          if (withinTolerance(sample, k.keyY, k.lumaTolerance)) {
            sample = k.keyY;
            ++count;
          }
        }
      }
      if (count >= 3) {
        u = k.keyU;
        v = k.keyV;
      } else if (count == 2) {
        u = static_cast<uint8_t>((u + k.keyU + 1) / 2);
        v = static_cast<uint8_t>((v + k.keyV + 1) / 2);
      }
    }
  }
}

TEST(ScalarKernels, FollowTheDefinitionOnFramesOfAnySize) {
  Random random(0x5eed0004);
  const std::vector<std::pair<int, int>> sizes = {{1, 1},  {3, 5},  {7, 2},  {2, 7},  {5, 3},
                                                  {2, 2},  {15, 4}, {16, 1}, {17, 3}, {31, 6},
                                                  {33, 5}, {64, 8}, {70, 9}, {66, 34}};
  for (const auto& [w, h] : sizes) {
    const KeyColourSettings key{50, 100, 200, 2, 3};
    TestFrame src(random.shape(w, h));
    fillNearKey(src, key, random);
    const std::string what = src.shape.describe();
    TestFrame want(src.shape), got(src.shape);
    referenceMask(src, want, key);
    maskScalar(src.constView(), got.view(), key);
    EXPECT_EQ(testing::firstDifference(want, got), "") << "mask, " << what;
    want.copyFrom(src);
    got.copyFrom(src);
    referenceSnap(want, key);
    snapScalar(got.view(), key);
    EXPECT_EQ(testing::firstDifference(want, got), "") << "snap, " << what;
  }
}

// Known answers, on every path the CPU runs, the scalar one included: they pin
// the definition itself, which the differential tests take as given.
struct KnownAnswer {
  const char* name;
  int width, height;
  std::vector<uint8_t> y, u, v;  // rows packed
  KeyColourSettings key;
  std::vector<uint8_t> maskY, snapY, snapU, snapV;
};

const std::vector<KnownAnswer>& knownAnswers() {
  // clang-format off
  static const std::vector<KnownAnswer> cases = {
      {"count 4 snaps chroma to the key", 2, 2, {10, 11, 9, 12}, {98}, {203},
       {10, 100, 200, 3, 5}, {255, 255, 255, 255}, {10, 10, 10, 10}, {100}, {200}},
      {"count 2 moves chroma halfway, rounding up", 2, 2, {10, 10, 50, 60}, {103}, {97},
       {10, 100, 100, 3, 5}, {255, 255, 0, 0}, {10, 10, 50, 60}, {102}, {99}},
      {"count 2 from below", 2, 2, {10, 50, 10, 60}, {100}, {100},
       {10, 103, 101, 3, 5}, {255, 0, 255, 0}, {10, 50, 10, 60}, {102}, {101}},
      {"count 1 snaps one luma sample only", 2, 2, {12, 50, 60, 70}, {100}, {100},
       {10, 100, 100, 3, 5}, {255, 0, 0, 0}, {10, 50, 60, 70}, {100}, {100}},
      {"luma at the tolerance misses, inside it matches", 2, 2, {13, 7, 12, 8}, {100}, {100},
       {10, 100, 100, 3, 5}, {0, 0, 255, 255}, {13, 7, 10, 10}, {100}, {100}},
      {"V missing by the tolerance leaves the block", 2, 2, {10, 10, 10, 10}, {100}, {105},
       {10, 100, 100, 3, 5}, {0, 0, 0, 0}, {10, 10, 10, 10}, {100}, {105}},
      {"tolerance 256 takes every luma value", 2, 2, {0, 255, 128, 1}, {120}, {137},
       {77, 128, 128, 256, 10}, {255, 255, 255, 255}, {77, 77, 77, 77}, {128}, {128}},
      {"a partial block at odd edges votes over its samples", 3, 3,
       {11, 9, 12, 10, 8, 90, 12, 11, 90}, {102, 102, 102, 102}, {98, 98, 98, 98},
       {10, 100, 100, 3, 5}, {255, 255, 255, 255, 255, 0, 255, 255, 0},
       {10, 10, 10, 10, 10, 90, 10, 10, 90}, {100, 102, 101, 102}, {100, 98, 99, 98}},
      {"a lone right column with 2 of 2 votes moves halfway", 3, 2,
       {10, 10, 10, 10, 10, 10}, {100, 103}, {100, 104}, {10, 100, 100, 3, 5},
       {255, 255, 255, 255, 255, 255}, {10, 10, 10, 10, 10, 10}, {100, 102}, {100, 102}},
  };
  // clang-format on
  return cases;
}

// The kernels of the parameter's path; skipped where this CPU cannot run them.
class OnePath : public ::testing::TestWithParam<KernelPath> {
 protected:
  void SetUp() override {
    if (!cpuSupports(GetParam())) GTEST_SKIP() << "this CPU cannot run " << pathName(GetParam());
    kernels_ = kernelsFor(GetParam());
    ASSERT_EQ(kernels_.path, GetParam());
  }

  KernelSet kernels_;
};

class EveryPath : public OnePath {};

TEST_P(EveryPath, GivesTheKnownAnswers) {
  for (const KnownAnswer& c : knownAnswers()) {
    SCOPED_TRACE(c.name);
    const FrameShape shape{c.width, c.height, c.width + 5, (c.width + 1) / 2 + 3, false};
    TestFrame src(shape), mask(shape);
    src.y.setRows(c.y);
    src.u.setRows(c.u);
    src.v.setRows(c.v);
    kernels_.mask(src.constView(), mask.view(), c.key);
    EXPECT_EQ(mask.y.rows(), c.maskY);
    EXPECT_EQ(mask.u.rows(), std::vector<uint8_t>(c.u.size(), 128));
    EXPECT_EQ(mask.v.rows(), std::vector<uint8_t>(c.v.size(), 128));
    kernels_.snap(src.view(), c.key);
    EXPECT_EQ(src.y.rows(), c.snapY);
    EXPECT_EQ(src.u.rows(), c.snapU);
    EXPECT_EQ(src.v.rows(), c.snapV);
  }
}

// One 2x2 block, one chroma sample, and the block a kernel makes of it.
struct BlockAnswer {
  const char* label;
  std::vector<uint8_t> y;
  uint8_t u, v;
  KeyColourSettings key;
  std::vector<uint8_t> expectedY;
  uint8_t expectedU = 128, expectedV = 128;
};

// The mask at each edge of the tolerances; its chroma is always 128.
const std::vector<BlockAnswer>& maskAnswers() {
  static const std::vector<uint8_t> none = {0, 0, 0, 0}, all = {255, 255, 255, 255},
                                    fifties = {50, 50, 50, 50};
  // clang-format off
  static const std::vector<BlockAnswer> cases = {
      {"luma tolerance 0", fifties, 100, 200, {50, 100, 200, 0, 10}, none},
      {"negative luma tolerance", fifties, 100, 200, {50, 100, 200, -5, 10}, none},
      {"chroma tolerance 0", fifties, 100, 200, {50, 100, 200, 10, 0}, none},
      {"negative chroma tolerance", fifties, 100, 200, {50, 100, 200, 10, -1}, none},
      {"tolerance 1 is equality", {50, 51, 49, 50}, 100, 200, {50, 100, 200, 1, 1},
       {255, 0, 0, 255}},
      {"luma bound is strict", {60, 59, 40, 41}, 100, 200, {50, 100, 200, 10, 10},
       {0, 255, 0, 255}},
      {"U at the bound", fifties, 110, 200, {50, 100, 200, 10, 10}, none},
      {"U inside the bound", fifties, 91, 200, {50, 100, 200, 10, 10}, all},
      {"V at the bound", fifties, 100, 190, {50, 100, 200, 10, 10}, none},
      {"luma tolerance 256", {0, 255, 128, 1}, 100, 200, {0, 100, 200, 256, 10}, all},
      {"luma tolerance 1000", {0, 255, 128, 1}, 100, 200, {255, 100, 200, 1000, 10}, all},
      {"chroma tolerance 256", {50, 9, 50, 50}, 0, 255, {50, 255, 0, 1, 256}, {255, 0, 255, 255}},
      {"neutral key, U within 9", {0, 90, 180, 255}, 119, 137, {7, 128, 128, 256, 10}, all},
      {"neutral key, U off by 10", {0, 90, 180, 255}, 118, 128, {7, 128, 128, 256, 10}, none},
  };
  // clang-format on
  return cases;
}

// The snap's vote by its count, and the chroma gate at its edges.
const std::vector<BlockAnswer>& snapAnswers() {
  static const KeyColourSettings k = {50, 100, 200, 5, 5};
  static const std::vector<uint8_t> fifties = {50, 50, 50, 50};
  // clang-format off
  static const std::vector<BlockAnswer> cases = {
      {"count 0", {60, 70, 80, 90}, 100, 200, k, {60, 70, 80, 90}, 100, 200},
      {"count 1 snaps the sample only", {70, 52, 80, 90}, 102, 198, k, {70, 50, 80, 90}, 102, 198},
      {"count 2, U 100 to key 103", {50, 51, 80, 90}, 100, 200, {50, 103, 200, 5, 5},
       {50, 50, 80, 90}, 102, 200},
      {"count 2, U 103 to key 100", {80, 53, 90, 49}, 103, 196, k, {80, 50, 90, 50}, 102, 198},
      {"count 2, U 100 to key 101", {80, 90, 46, 54}, 100, 200, {50, 101, 200, 5, 5},
       {80, 90, 50, 50}, 101, 200},
      {"count 3", {50, 52, 48, 90}, 97, 203, k, {50, 50, 50, 90}, 100, 200},
      {"count 4", {46, 54, 50, 51}, 104, 196, k, fifties, 100, 200},
      {"V misses by the tolerance", fifties, 100, 205, k, fifties, 100, 205},
      {"U misses by the tolerance", {51, 51, 51, 51}, 95, 200, k, {51, 51, 51, 51}, 95, 200},
      {"luma tolerance 0", fifties, 101, 200, {50, 100, 200, 0, 5}, fifties, 101, 200},
      {"negative luma tolerance", fifties, 101, 200, {50, 100, 200, -3, 5}, fifties, 101, 200},
      {"chroma tolerance 0", {51, 51, 51, 51}, 100, 200, {50, 100, 200, 5, 0}, {51, 51, 51, 51},
       100, 200},
      {"tolerance 256", {0, 255, 7, 9}, 0, 255, {50, 100, 200, 256, 256}, fifties, 100, 200},
  };
  // clang-format on
  return cases;
}

TEST_P(EveryPath, GivesTheKnownAnswersOfOneBlock) {
  const FrameShape shape{2, 2, 7, 4, true};
  auto check = [&](const BlockAnswer& c, bool snap) {
    TestFrame src(shape), out(shape);
    src.y.setRows(c.y);
    src.u.setRows({c.u});
    src.v.setRows({c.v});
    if (snap) {
      kernels_.snap(src.view(), c.key);
      out.copyFrom(src);
    } else {
      kernels_.mask(src.constView(), out.view(), c.key);
    }
    const std::string what = std::string(snap ? "snap, " : "mask, ") + c.label;
    EXPECT_EQ(out.y.rows(), c.expectedY) << what;
    EXPECT_EQ(out.u.rows(), std::vector<uint8_t>{c.expectedU}) << what;
    EXPECT_EQ(out.v.rows(), std::vector<uint8_t>{c.expectedV}) << what;
  };
  for (const BlockAnswer& c : maskAnswers()) check(c, false);
  for (const BlockAnswer& c : snapAnswers()) check(c, true);
}

// Chroma only moves towards the key, so a second pass can move it on.
TEST_P(EveryPath, SnapAppliedAgainToItsOwnOutput) {
  const FrameShape shape{4, 2, 9, 5, true};
  // Left block counts 2, right block counts 4.
  const std::vector<uint8_t> startY = {50, 50, 50, 50, 90, 90, 50, 50};
  struct Chain {
    KeyColourSettings key;
    std::vector<uint8_t> u, v;                // at the start
    std::vector<std::vector<uint8_t>> after;  // U after each pass
    std::vector<uint8_t> v1;                  // V after every pass
  };
  const std::vector<Chain> chains = {
      {{50, 100, 200, 5, 5},
       {103, 103},
       {200, 204},
       {{102, 100}, {101, 100}, {101, 100}},
       {200, 200}},
      {{50, 103, 200, 5, 5},
       {103, 103},
       {200, 204},
       {{103, 103}, {103, 103}, {103, 103}},
       {200, 200}},
      // U 100 towards key 103 takes two passes.
      {{50, 103, 200, 5, 5}, {100, 100}, {200, 200}, {{102, 103}, {103, 103}}, {200, 200}},
  };
  for (const Chain& chain : chains) {
    TestFrame frame(shape);
    frame.y.setRows(startY);
    frame.u.setRows(chain.u);
    frame.v.setRows(chain.v);
    for (size_t pass = 0; pass < chain.after.size(); ++pass) {
      kernels_.snap(frame.view(), chain.key);
      const std::string what =
          "key U " + std::to_string(chain.key.keyU) + " pass " + std::to_string(pass + 1);
      EXPECT_EQ(frame.u.rows(), chain.after[pass]) << what;
      EXPECT_EQ(frame.y.rows(), startY) << what;
      EXPECT_EQ(frame.v.rows(), chain.v1) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryPath, ::testing::ValuesIn(builtPaths()),
                         [](const auto& info) { return std::string(pathName(info.param)); });

TEST(KernelSelection, BestIsTheLastBuiltPathTheCpuRuns) {
  const std::vector<KernelPath> paths = builtPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), KernelPath::Scalar);
  EXPECT_TRUE(cpuSupports(KernelPath::Scalar));
  KernelPath expected = KernelPath::Scalar;
  for (KernelPath p : paths) {
    if (cpuSupports(p)) expected = p;
    EXPECT_EQ(kernelsFor(p).path, p);
  }
  const KernelSet best = bestKernels();
  EXPECT_EQ(best.path, expected);
  EXPECT_EQ(best.mask, kernelsFor(expected).mask);
  EXPECT_EQ(best.snap, kernelsFor(expected).snap);
#if defined(__x86_64__) || defined(_M_X64)
  // SSE2 is part of x86-64 itself.
  EXPECT_TRUE(cpuSupports(KernelPath::Sse2));
#endif
}

// Sets or clears an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    set(value);
  }
  ~ScopedVariable() { set(had_ ? old_.c_str() : nullptr); }

 private:
  void set(const char* value) {
#if defined(_WIN32)
    _putenv_s(name_, value ? value : "");
#else
    if (value)
      setenv(name_, value, 1);
    else
      unsetenv(name_);
#endif
  }
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// What bestKernels(cap) must give: the highest path the CPU runs at or under the cap.
KernelPath bestUnder(KernelPath cap) {
  KernelPath best = KernelPath::Scalar;
  for (KernelPath p : builtPaths()) {
    if (cpuSupports(p) && p <= cap) best = p;
  }
  return best;
}

TEST(KernelSelection, TheEnvironmentCapsThePath) {
  const KernelPath uncapped = bestKernels().path;
  const struct {
    const char* value;
    KernelPath cap;
  } cases[] = {{"scalar", KernelPath::Scalar}, {"sse2", KernelPath::Sse2},
               {"avx2", KernelPath::Avx2},     {"SSE2", KernelPath::Sse2},
               {"Scalar", KernelPath::Scalar}, {"avx512", KernelPath::Avx2},
               {"", KernelPath::Avx2},         {"sse2 ", KernelPath::Avx2}};
  for (const auto& c : cases) {
    ScopedVariable cpu(kCpuCapVariable, c.value);
    const KernelSet chosen = bestKernels();
    EXPECT_EQ(chosen.path, bestUnder(c.cap)) << kCpuCapVariable << "=" << c.value;
    EXPECT_EQ(chosen.mask, kernelsFor(chosen.path).mask) << c.value;
    EXPECT_EQ(chosen.snap, kernelsFor(chosen.path).snap) << c.value;
    EXPECT_EQ(bestKernels(c.cap).path, chosen.path) << c.value;
  }
  // Where the CPU runs a path, its name selects exactly that path.
  for (KernelPath p : builtPaths()) {
    if (!cpuSupports(p)) continue;
    ScopedVariable cpu(kCpuCapVariable, pathName(p));
    EXPECT_EQ(bestKernels().path, p) << pathName(p);
  }
  {
    ScopedVariable cpu(kCpuCapVariable, nullptr);
    EXPECT_EQ(bestKernels().path, uncapped);
  }
  KernelPath named = KernelPath::Avx2;
  EXPECT_FALSE(pathNamed("x87", &named));
  EXPECT_EQ(named, KernelPath::Avx2);
}

class VectorPath : public OnePath {
 protected:
  // Both kernels of the path against the scalar ones on src; the mask goes to
  // a frame of dstShape's pitches. Outcomes of the snap are added to seen.
  void expectSame(const TestFrame& src, const FrameShape& dstShape, const KeyColourSettings& key,
                  Outcomes* seen = nullptr) {
    const std::string what =
        src.shape.describe() + ", mask into " + dstShape.describe() + ", " + describe(key);
    TestFrame want(dstShape), got(dstShape);
    maskScalar(src.constView(), want.view(), key);
    kernels_.mask(src.constView(), got.view(), key);
    EXPECT_EQ(testing::firstDifference(want, got), "") << "mask, " << what;

    TestFrame snapWant(src.shape), snapGot(src.shape);
    snapWant.copyFrom(src);
    snapGot.copyFrom(src);
    snapScalar(snapWant.view(), key);
    kernels_.snap(snapGot.view(), key);
    EXPECT_EQ(testing::firstDifference(snapWant, snapGot), "") << "snap, " << what;
    if (seen) seen->add(src, snapWant, key);
  }
};

TEST_P(VectorPath, MatchesScalarOnRandomFrames) {
  Random random(0x5eed0001);
  std::vector<std::pair<int, int>> sizes;
  for (int w = 1; w <= 130; ++w) {
    sizes.emplace_back(w, 1 + w % 9);
    sizes.emplace_back(w, random.in(1, 9));
  }
  for (int h = 1; h <= 9; ++h) sizes.emplace_back(1920, h);
  for (int w : {1, 31, 33, 130, 1920}) sizes.emplace_back(w, 1080);
  for (const auto& [w, h] : sizes) {
    // Random content rarely sits near a random key: a tolerance of 128 or so
    // gives both outcomes of every test.
    const int32_t lumaTol = random.chance(0.5) ? random.in(96, 160) : random.tolerance();
    const int32_t chromaTol = random.chance(0.5) ? random.in(96, 160) : random.tolerance();
    const KeyColourSettings key{random.key(), random.key(), random.key(), lumaTol, chromaTol};
    TestFrame src(random.shape(w, h));
    fillRandom(src, random);
    expectSame(src, random.shape(w, h, true), key);
    if (HasFailure()) return;
  }
}

TEST_P(VectorPath, MatchesScalarNearTheKeyInEveryVoteAndOutcome) {
  Random random(0x5eed0002);
  constexpr std::array<int32_t, 7> kTolerances = {1, 2, 3, 20, 127, 128, 255};
  Outcomes seen;
  auto run = [&](int w, int h) {
    const KeyColourSettings key{random.key(), random.key(), random.key(),
                                kTolerances[random.in(0, kTolerances.size() - 1)],
                                kTolerances[random.in(0, kTolerances.size() - 1)]};
    TestFrame src(random.shape(w, h));
    fillNearKey(src, key, random);
    expectSame(src, random.shape(w, h), key, &seen);
  };
  constexpr int kEnough = 2000;
  auto covered = [&] {
    for (int count = 0; count <= 4; ++count) {
      if (seen.votes[count] < kEnough) return false;
    }
    return seen.uFailed >= kEnough && seen.vFailed >= kEnough && seen.halfway >= kEnough &&
           seen.toKey >= kEnough;
  };
  for (int i = 0; i < 300 && !HasFailure(); ++i) run(random.in(1, 130), random.in(1, 9));
  run(1920, 1080);
  run(1917, 1079);
  // How often each outcome comes up depends on the run's seed: small frames
  // more until every one has come up often enough, within a bound.
  for (int i = 0; i < 20000 && !covered() && !HasFailure(); ++i) {
    run(random.in(1, 130), random.in(1, 9));
  }

  for (int count = 0; count <= 4; ++count) {
    EXPECT_GE(seen.votes[count], kEnough) << "vote count " << count;
  }
  EXPECT_GE(seen.uFailed, kEnough);
  EXPECT_GE(seen.vFailed, kEnough);
  EXPECT_GE(seen.halfway, kEnough) << "chroma moved halfway";
  EXPECT_GE(seen.toKey, kEnough) << "chroma moved to the key";
}

TEST_P(VectorPath, MatchesScalarAtToleranceEdges) {
  Random random(0x5eed0003);
  for (int32_t lumaTol : kEdgeTolerances) {
    for (int32_t chromaTol : kEdgeTolerances) {
      std::vector<std::array<uint8_t, 3>> keys;
      for (int k : kEdgeKeys) {
        keys.push_back({uint8_t(k), uint8_t(k), uint8_t(k)});
      }
      keys.push_back({0, 255, 1});
      keys.push_back({random.byte(), random.byte(), random.byte()});
      for (const auto& [y, u, v] : keys) {
        const KeyColourSettings key{y, u, v, lumaTol, chromaTol};
        TestFrame nearFrame(random.shape(random.in(60, 99), random.in(5, 9)));
        fillNearKey(nearFrame, key, random);
        expectSame(nearFrame, random.shape(nearFrame.shape.width, nearFrame.shape.height), key);
        TestFrame noise(random.shape(random.in(1, 99), random.in(1, 9)));
        fillRandom(noise, random);
        expectSame(noise, random.shape(noise.shape.width, noise.shape.height), key);
        if (HasFailure()) return;
      }
    }
  }
}

std::vector<KernelPath> vectorPaths() {
  std::vector<KernelPath> paths = builtPaths();
  paths.erase(std::remove(paths.begin(), paths.end(), KernelPath::Scalar), paths.end());
  return paths;
}

INSTANTIATE_TEST_SUITE_P(Kernels, VectorPath, ::testing::ValuesIn(vectorPaths()),
                         [](const auto& info) { return std::string(pathName(info.param)); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VectorPath);

}  // namespace
}  // namespace vantrell::kernels
