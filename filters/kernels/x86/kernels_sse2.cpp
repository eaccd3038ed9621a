// The SSE2 path: 16 luma columns of a row pair per step. Built with -msse2.
#include "filters/kernels/x86/kernels_x86.h"
#include "filters/kernels/x86/sse2_steps.h"

namespace vantrell::kernels {

namespace {

template <bool kLower>
void maskPairSse2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                  uint8_t* out0, uint8_t* out1, int width, const Key128& k,
                  const KeySettings& key) {
  int x = 0;
  for (; x + 16 <= width; x += 16) maskStep16<kLower>(y0, y1, u, v, out0, out1, x, k);
  maskRowTail(y0, u, v, out0, x, width, key);
  if constexpr (kLower) maskRowTail(y1, u, v, out1, x, width, key);
}

template <bool kLower>
void snapPairSse2(uint8_t* upper, uint8_t* lower, uint8_t* u, uint8_t* v, int width,
                  const Key128& k, const KeySettings& key) {
  int x = 0;
  for (; x + 16 <= width; x += 16) snapStep16<kLower>(upper, lower, u, v, x, k);
  snapPairTail(upper, lower, u, v, x, width, key);
}

}  // namespace

void maskSse2(const ConstFrame& src, const MutableFrame& dst, const KeySettings& key) {
  const KeyRanges ranges = keyRanges(key);
  const int width = src.y.rowSize;
  const int height = src.y.height;
  if (ranges.none) {
    fillPlane({dst.y.data, dst.y.pitch, width, height}, 0);
  } else {
    const Key128 k = key128(ranges, key);
    for (int r = 0; r < height; r += 2) {
      const uint8_t* y0 = src.y.data + r * src.y.pitch;
      const uint8_t* u = src.u.data + (r >> 1) * src.u.pitch;
      const uint8_t* v = src.v.data + (r >> 1) * src.v.pitch;
      uint8_t* out0 = dst.y.data + r * dst.y.pitch;
      if (r + 1 < height) {
        maskPairSse2<true>(y0, y0 + src.y.pitch, u, v, out0, out0 + dst.y.pitch, width, k, key);
      } else {
        maskPairSse2<false>(y0, nullptr, u, v, out0, nullptr, width, k, key);
      }
    }
  }
  fillPlane(dst.u, 128);
  fillPlane(dst.v, 128);
}

void snapSse2(const MutableFrame& frame, const KeySettings& key) {
  const KeyRanges ranges = keyRanges(key);
  if (ranges.none) return;
  const Key128 k = key128(ranges, key);
  const int width = frame.y.rowSize;
  const int height = frame.y.height;
  for (int r = 0; r < height; r += 2) {
    uint8_t* upper = frame.y.data + r * frame.y.pitch;
    uint8_t* u = frame.u.data + (r >> 1) * frame.u.pitch;
    uint8_t* v = frame.v.data + (r >> 1) * frame.v.pitch;
    if (r + 1 < height) {
      snapPairSse2<true>(upper, upper + frame.y.pitch, u, v, width, k, key);
    } else {
      snapPairSse2<false>(upper, nullptr, u, v, width, k, key);
    }
  }
}

}  // namespace vantrell::kernels
