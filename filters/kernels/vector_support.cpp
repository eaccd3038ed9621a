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

KeyRanges keyRanges(const KeySettings& key) {
  KeyRanges ranges;
  if (key.lumaTolerance <= 0 || key.chromaTolerance <= 0) return ranges;
  ranges.none = false;
  ranges.y = rangeOf(key.keyY, key.lumaTolerance);
  ranges.u = rangeOf(key.keyU, key.chromaTolerance);
  ranges.v = rangeOf(key.keyV, key.chromaTolerance);
  return ranges;
}

void maskRowTail(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, int x0,
                 int width, const KeySettings& key) {
  for (int x = x0; x < width; ++x) {
    const int c = x >> 1;
    const bool match = withinTolerance(y[x], key.keyY, key.lumaTolerance) &&
                       withinTolerance(u[c], key.keyU, key.chromaTolerance) &&
                       withinTolerance(v[c], key.keyV, key.chromaTolerance);
    out[x] = match ? 255 : 0;
  }
}

void snapPairTail(uint8_t* upper, uint8_t* lower, uint8_t* u, uint8_t* v, int x0, int width,
                  const KeySettings& key) {
  for (int x = x0; x < width; x += 2) {
    const int c = x >> 1;
    if (!withinTolerance(u[c], key.keyU, key.chromaTolerance) ||
        !withinTolerance(v[c], key.keyV, key.chromaTolerance)) {
      continue;
    }
    int count = 0;
    auto vote = [&](uint8_t& sample) {
      if (withinTolerance(sample, key.keyY, key.lumaTolerance)) {
        sample = key.keyY;
        ++count;
      }
    };
    const bool right = x + 1 < width;
    vote(upper[x]);
    if (right) vote(upper[x + 1]);
    if (lower) {
      vote(lower[x]);
      if (right) vote(lower[x + 1]);
    }
    if (count >= 3) {
      u[c] = key.keyU;
      v[c] = key.keyV;
    } else if (count == 2) {
      u[c] = static_cast<uint8_t>((u[c] + key.keyU + 1) / 2);
      v[c] = static_cast<uint8_t>((v[c] + key.keyV + 1) / 2);
    }
  }
}

}  // namespace vantrell::kernels
