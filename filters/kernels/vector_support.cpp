#include "filters/kernels/vector_support.h"

#include <algorithm>

namespace vantrell::kernels {

namespace {

// Only called with tolerance >= 1: |d| < tolerance is then |d| <= tolerance - 1,
// and a tolerance of 256 or more covers every byte.
SampleRange rangeOf(uint8_t key, int32_t tolerance) {
  const int reach = tolerance >= 256 ? 255 : static_cast<int>(tolerance) - 1;
  const int low = std::max(0, key - reach);
  const int high = std::min(255, key + reach);
  return {static_cast<uint8_t>(low), static_cast<uint8_t>(high - low)};
}

}  // namespace

KeyRanges keyRanges(const KeyColourSettings& key) {
  KeyRanges ranges;
  if (key.lumaTolerance <= 0 || key.chromaTolerance <= 0) return ranges;
  ranges.none = false;
  ranges.y = rangeOf(key.keyY, key.lumaTolerance);
  ranges.u = rangeOf(key.keyU, key.chromaTolerance);
  ranges.v = rangeOf(key.keyV, key.chromaTolerance);
  return ranges;
}

}  // namespace vantrell::kernels
