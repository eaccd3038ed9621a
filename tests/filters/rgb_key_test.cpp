#include "filters/rgb_key.h"

#include <gtest/gtest.h>

#ifndef VANTRELL_TEST_SUITE_SUFFIX
#define VANTRELL_TEST_SUITE_SUFFIX Default
#endif
#define VANTRELL_CAT2(a, b) a##b
#define VANTRELL_CAT(a, b) VANTRELL_CAT2(a, b)
#define RGB_SUITE VANTRELL_CAT(RgbToKeyYuv, VANTRELL_TEST_SUITE_SUFFIX)

namespace vantrell {
namespace {

struct RgbCase {
  int32_t colour;
  KeyYuv expected;
};

void expectKeys(const RgbCase* begin, const RgbCase* end) {
  for (const RgbCase* c = begin; c != end; ++c) {
    const KeyYuv got = RgbToKeyYuv(c->colour);
    EXPECT_EQ(got.y, c->expected.y) << std::hex << "colour 0x" << c->colour;
    EXPECT_EQ(got.u, c->expected.u) << std::hex << "colour 0x" << c->colour;
    EXPECT_EQ(got.v, c->expected.v) << std::hex << "colour 0x" << c->colour;
  }
}

TEST(RGB_SUITE, ConvertsByFullRangeBt601) {
  const RgbCase cases[] = {
      {0xFFFFFF, {255, 128, 128}}, {0x000000, {0, 128, 128}},  {0x808080, {128, 128, 128}},
      {0x00FF00, {150, 44, 21}},   {0x123456, {46, 151, 108}}, {0x00B140, {111, 101, 49}},
  };
  expectKeys(std::begin(cases), std::end(cases));
}

// Pure red and pure blue land exactly on 255.5; they round to 256 and are
// clamped to the top of the scale rather than wrapping to 0.
TEST(RGB_SUITE, ClampsInsteadOfWrapping) {
  const RgbCase cases[] = {
      {0xFF0000, {76, 85, 255}}, {0x0000FF, {29, 255, 107}}, {0x1000000, {77, 85, 255}},
      {-16777216, {0, 171, 0}},  {-1, {0, 128, 128}},
  };
  expectKeys(std::begin(cases), std::end(cases));
}

// Results next to a half follow IEEE double arithmetic, each operation
// rounded, nothing fused.
TEST(RGB_SUITE, NearHalvesFollowDoubleArithmetic) {
  const RgbCase cases[] = {
      {0x00240C, {22, 122, 112}},
      {0x171702, {21, 117, 130}},
      {0xFFFF00, {226, 1, 149}},
  };
  expectKeys(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace vantrell
