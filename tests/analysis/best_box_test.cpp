#include "bench/key_quality/best_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace vantrell::bench {
namespace {

bool within(int s, int k, int t) {
  return s - k < t && k - s < t;
}

// A small clip of random values in a narrow range, each pixel sure
// backdrop, sure subject or the band between at random.
struct RandomClip {
  static constexpr int kW = 6, kH = 6, kFrames = 3;
  std::vector<std::vector<std::uint8_t>> frames, trimaps;
  BoxClip box;
  explicit RandomClip(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> y(100, 109), c(100, 105), kind(0, 4);
    for (int n = 0; n < kFrames; ++n) {
      std::vector<std::uint8_t> f(kW * kH + 2 * (kW / 2) * (kH / 2)), t(kW * kH);
      for (int i = 0; i < kW * kH; ++i) f[i] = static_cast<std::uint8_t>(y(rng));
      for (size_t i = kW * kH; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(c(rng));
      for (auto& v : t) {
        const int k = kind(rng);
        v = k < 3 ? 0 : k == 3 ? 255 : 128;
      }
      box.add(f, kW, kH, t);
      frames.push_back(std::move(f));
      trimaps.push_back(std::move(t));
    }
  }
  // The worst frame's share of backdrop keyed, all frames' share and the
  // subject keyed, under `keyed` of a pixel's (Y, U, V).
  template <typename Keyed>
  std::array<double, 3> score(Keyed keyed) const {
    double worst = 1;
    long long b = 0, bk = 0, s = 0, sk = 0;
    for (size_t n = 0; n < frames.size(); ++n) {
      long long fb = 0, fk = 0;
      for (int r = 0; r < kH; ++r) {
        for (int x = 0; x < kW; ++x) {
          const int i = r * kW + x, c = kW * kH + (r / 2) * (kW / 2) + x / 2;
          const bool k = keyed(frames[n][i], frames[n][c], frames[n][c + (kW / 2) * (kH / 2)]);
          if (trimaps[n][i] == 0) {
            ++fb;
            fk += k;
          } else if (trimaps[n][i] == 255) {
            ++s;
            sk += k;
          }
        }
      }
      if (fb) worst = std::min(worst, double(fk) / double(fb));
      b += fb;
      bk += fk;
    }
    return {worst, double(bk) / double(b), s ? double(sk) / double(s) : 0};
  }
  std::array<double, 3> score(const KeyCall& c) const {
    return score([&](int y, int u, int v) {
      return within(y, c.y, c.lumaTolerance) && within(u, c.u, c.chromaTolerance) &&
             within(v, c.v, c.chromaTolerance);
    });
  }
};

// The search finds what trying every call finds: the most of the worst
// frame's backdrop, then of all frames', within the subject's share; and
// its figures are its call's own.
TEST(BestBox, FindsWhatEveryCallTriedFinds) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    const RandomClip clip(seed);
    for (const double share : {0.0, 0.1, 0.3}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", share " << share);
      double worst = -1, all = -1;
      for (int y = 96; y <= 113; ++y)
        for (int u = 97; u <= 108; ++u)
          for (int v = 97; v <= 108; ++v)
            for (int lt = 1; lt <= 11; ++lt)
              for (int ct = 1; ct <= 7; ++ct) {
                const auto s = clip.score(KeyCall{y, u, v, lt, ct});
                if (s[2] > share) continue;
                if (s[0] > worst || (s[0] == worst && s[1] > all)) {
                  worst = s[0];
                  all = s[1];
                }
              }
      const BoxFound found = bestBoxes(clip.box, {share})[0];
      const auto own = clip.score(found.call);
      EXPECT_DOUBLE_EQ(own[0], worst);
      EXPECT_DOUBLE_EQ(own[1], all);
      EXPECT_LE(own[2], share);
      EXPECT_DOUBLE_EQ(found.worstBackdrop, own[0]);
      EXPECT_DOUBLE_EQ(found.subject, own[2]);
    }
  }
}

// The chain's snap key lies in the mask's box, the two boxes together key
// what it says, within the share, and no less than the best box alone.
TEST(BestBox, AChainKeysTheTwoBoxesTogether) {
  for (const unsigned seed : {5u, 6u}) {
    SCOPED_TRACE(seed);
    const RandomClip clip(seed);
    const double share = 0.2;
    const ChainFound chain = bestChain(clip.box, share);
    const KeyCall &a = chain.snap, &k = chain.mask;
    ASSERT_GE(chain.worstBackdrop, 0);
    EXPECT_TRUE(within(a.y, k.y, k.lumaTolerance) && within(a.u, k.u, k.chromaTolerance) &&
                within(a.v, k.v, k.chromaTolerance));
    const auto both = clip.score([&](int y, int u, int v) {
      const auto in = [&](const KeyCall& c) {
        return within(y, c.y, c.lumaTolerance) && within(u, c.u, c.chromaTolerance) &&
               within(v, c.v, c.chromaTolerance);
      };
      return in(a) || in(k);
    });
    EXPECT_DOUBLE_EQ(chain.worstBackdrop, both[0]);
    EXPECT_DOUBLE_EQ(chain.subject, both[2]);
    EXPECT_LE(both[2], share);
    EXPECT_GE(chain.worstBackdrop, bestBoxes(clip.box, {share})[0].worstBackdrop);
  }
}

}  // namespace
}  // namespace vantrell::bench
