/*
 * Pins down the tolerance comparison and the settings builder of the key colour filters with
 * literal expected values. The tests are independent and share no state.
 */
#include "filters/key_colour.h"

#include <gtest/gtest.h>

#include <climits>

namespace vantrell {
namespace {

struct ToleranceCase {
  int sample;
  int key;
  int32_t tolerance;
  bool expected;
};

TEST(WithinTolerance, IsStrictSignedComparison) {
  // The distance must be below the tolerance: 20 away fails at 20, 19 passes. Zero or negative
  // tolerances match nothing, not even equal samples.
  const ToleranceCase cases[] = {
      {100, 100, 0, false},  {100, 100, -1, false},   {100, 100, INT_MIN, false},
      {100, 100, 1, true},   {101, 100, 1, false},    {99, 100, 1, false},
      {120, 100, 20, false}, {119, 100, 20, true},    {80, 100, 20, false},
      {81, 100, 20, true},   {255, 0, 255, false},    {255, 0, 256, true},
      {0, 255, 256, true},   {0, 255, INT_MAX, true}, {128, 128, INT_MAX, true},
      {0, 0, 1, true},       {255, 255, 1, true},
  };
  for (const ToleranceCase& c : cases) {
    EXPECT_EQ(
        withinTolerance(static_cast<uint8_t>(c.sample), static_cast<uint8_t>(c.key), c.tolerance),
        c.expected)
        << "sample " << c.sample << " key " << c.key << " tolerance " << c.tolerance;
  }
}

TEST(KeyColourSettings, KeysKeepLowEightBitsAndTolerancesStayAsGiven) {
  // 300 is 256 + 44, so 44 remains; likewise 256 leaves 0 and -1 leaves 255.
  const KeyColourSettings s = makeKeyColourSettings(300, 256, -1, INT_MIN, -5);
  EXPECT_EQ(s.keyY, 44);
  EXPECT_EQ(s.keyU, 0);
  EXPECT_EQ(s.keyV, 255);
  EXPECT_EQ(s.lumaTolerance, INT_MIN);
  EXPECT_EQ(s.chromaTolerance, -5);
}

}  // namespace
}  // namespace vantrell
