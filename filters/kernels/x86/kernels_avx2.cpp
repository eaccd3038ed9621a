// The AVX2 path: 32 luma columns of a row pair per step, then one 128-bit step
// and the scalar tail. Built with -mavx2.
#include <immintrin.h>

#include "filters/kernels/x86/kernels_x86.h"
#include "filters/kernels/x86/sse2_steps.h"

namespace vantrell::kernels {

namespace {

struct Key256 {
  __m256i lowY, spanY, keyY;
  Key128 narrow;
};

inline Key256 key256(const Key128& k) {
  return {_mm256_broadcastsi128_si256(k.y.low), _mm256_broadcastsi128_si256(k.y.span),
          _mm256_broadcastsi128_si256(k.keyY), k};
}

inline __m256i inRangeY(__m256i s, const Key256& k) {
  const __m256i d = _mm256_sub_epi8(s, k.lowY);
  return _mm256_cmpeq_epi8(_mm256_min_epu8(d, k.spanY), d);
}

inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store32(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Chroma matches of 16 blocks, each byte doubled to cover its two luma columns.
inline __m256i chromaOfBlocks(__m128i cu, __m128i cv, const Key128& k) {
  const __m128i chroma = _mm_and_si128(inRange(cu, k.u), inRange(cv, k.v));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(chroma, chroma)),
                                 _mm_unpackhi_epi8(chroma, chroma), 1);
}

template <bool kLower>
void maskPairAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                  uint8_t* out0, uint8_t* out1, int width, const Key256& k,
                  const KeySettings& key) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i chroma = chromaOfBlocks(load16(u + x / 2), load16(v + x / 2), k.narrow);
    store32(out0 + x, _mm256_and_si256(chroma, inRangeY(load32(y0 + x), k)));
    if constexpr (kLower) store32(out1 + x, _mm256_and_si256(chroma, inRangeY(load32(y1 + x), k)));
  }
  if (x + 16 <= width) {
    maskStep16<kLower>(y0, y1, u, v, out0, out1, x, k.narrow);
    x += 16;
  }
  maskRowTail(y0, u, v, out0, x, width, key);
  if constexpr (kLower) maskRowTail(y1, u, v, out1, x, width, key);
}

template <bool kLower>
inline void snapStep32(uint8_t* upper, uint8_t* lower, uint8_t* u, uint8_t* v, int x,
                       const Key256& k) {
  const __m128i cu = load16(u + x / 2);
  const __m128i cv = load16(v + x / 2);
  const __m256i chroma = chromaOfBlocks(cu, cv, k.narrow);
  const __m256i a = load32(upper + x);
  const __m256i ma = _mm256_and_si256(chroma, inRangeY(a, k));
  __m256i b = _mm256_setzero_si256();
  __m256i mb = _mm256_setzero_si256();
  if constexpr (kLower) {
    b = load32(lower + x);
    mb = _mm256_and_si256(chroma, inRangeY(b, k));
  }
  const __m256i any = _mm256_or_si256(ma, mb);
  if (_mm256_testz_si256(any, any)) return;
  store32(upper + x, _mm256_blendv_epi8(a, k.keyY, ma));
  if constexpr (kLower) store32(lower + x, _mm256_blendv_epi8(b, k.keyY, mb));
  // Matches are -1: negated and summed they give each column's votes, and
  // maddubs adds the two columns of each block into its 16-bit lane.
  const __m256i votes = _mm256_sub_epi8(_mm256_sub_epi8(_mm256_setzero_si256(), ma), mb);
  const __m256i count16 = _mm256_maddubs_epi16(votes, _mm256_set1_epi8(1));
  const __m128i count =
      _mm_packus_epi16(_mm256_castsi256_si128(count16), _mm256_extracti128_si256(count16, 1));
  store16(u + x / 2, votedChroma(cu, count, k.narrow.keyU));
  store16(v + x / 2, votedChroma(cv, count, k.narrow.keyV));
}

template <bool kLower>
void snapPairAvx2(uint8_t* upper, uint8_t* lower, uint8_t* u, uint8_t* v, int width,
                  const Key256& k, const KeySettings& key) {
  int x = 0;
  for (; x + 32 <= width; x += 32) snapStep32<kLower>(upper, lower, u, v, x, k);
  if (x + 16 <= width) {
    snapStep16<kLower>(upper, lower, u, v, x, k.narrow);
    x += 16;
  }
  snapPairTail(upper, lower, u, v, x, width, key);
}

}  // namespace

void maskAvx2(const ConstFrame& src, const MutableFrame& dst, const KeySettings& key) {
  const KeyRanges ranges = keyRanges(key);
  const int width = src.y.rowSize;
  const int height = src.y.height;
  if (ranges.none) {
    fillPlane({dst.y.data, dst.y.pitch, width, height}, 0);
  } else {
    const Key256 k = key256(key128(ranges, key));
    for (int r = 0; r < height; r += 2) {
      const uint8_t* y0 = src.y.data + r * src.y.pitch;
      const uint8_t* u = src.u.data + (r >> 1) * src.u.pitch;
      const uint8_t* v = src.v.data + (r >> 1) * src.v.pitch;
      uint8_t* out0 = dst.y.data + r * dst.y.pitch;
      if (r + 1 < height) {
        maskPairAvx2<true>(y0, y0 + src.y.pitch, u, v, out0, out0 + dst.y.pitch, width, k, key);
      } else {
        maskPairAvx2<false>(y0, nullptr, u, v, out0, nullptr, width, k, key);
      }
    }
  }
  fillPlane(dst.u, 128);
  fillPlane(dst.v, 128);
}

void snapAvx2(const MutableFrame& frame, const KeySettings& key) {
  const KeyRanges ranges = keyRanges(key);
  if (ranges.none) return;
  const Key256 k = key256(key128(ranges, key));
  const int width = frame.y.rowSize;
  const int height = frame.y.height;
  for (int r = 0; r < height; r += 2) {
    uint8_t* upper = frame.y.data + r * frame.y.pitch;
    uint8_t* u = frame.u.data + (r >> 1) * frame.u.pitch;
    uint8_t* v = frame.v.data + (r >> 1) * frame.v.pitch;
    if (r + 1 < height) {
      snapPairAvx2<true>(upper, upper + frame.y.pitch, u, v, width, k, key);
    } else {
      snapPairAvx2<false>(upper, nullptr, u, v, width, k, key);
    }
  }
}

}  // namespace vantrell::kernels
