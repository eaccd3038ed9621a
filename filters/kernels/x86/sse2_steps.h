// 16-column steps of both kernels in 128-bit vectors, for the SSE2 file and for
// the tails of the AVX2 file. Everything here has internal linkage, so each
// file gets its own copy built with its own flags.
#pragma once

#include <emmintrin.h>
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include <cstdint>

#include "filters/kernels/vector_support.h"

namespace vantrell::kernels {
namespace {

struct Range128 {
  __m128i low, span;
};

struct Key128 {
  Range128 y, u, v;
  __m128i keyY, keyU, keyV;
};

inline Range128 splat128(SampleRange r) {
  return {_mm_set1_epi8(static_cast<char>(r.low)), _mm_set1_epi8(static_cast<char>(r.span))};
}

inline Key128 key128(const KeyRanges& ranges, const KeySettings& key) {
  return {splat128(ranges.y),
          splat128(ranges.u),
          splat128(ranges.v),
          _mm_set1_epi8(static_cast<char>(key.keyY)),
          _mm_set1_epi8(static_cast<char>(key.keyU)),
          _mm_set1_epi8(static_cast<char>(key.keyV))};
}

// 0xFF in each lane whose sample matches.
inline __m128i inRange(__m128i s, const Range128& r) {
  const __m128i d = _mm_sub_epi8(s, r.low);
  return _mm_cmpeq_epi8(_mm_min_epu8(d, r.span), d);
}

// b where m is set, else a.
inline __m128i blend(__m128i m, __m128i a, __m128i b) {
#if defined(__SSE4_1__)
  return _mm_blendv_epi8(a, b, m);
#else
  return _mm_or_si128(_mm_andnot_si128(m, a), _mm_and_si128(m, b));
#endif
}

inline __m128i load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Mask of luma columns x .. x+15 of one or two rows that share chroma row u, v.
template <bool kLower>
inline void maskStep16(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                       uint8_t* out0, uint8_t* out1, int x, const Key128& k) {
  __m128i chroma = _mm_and_si128(inRange(load8(u + x / 2), k.u), inRange(load8(v + x / 2), k.v));
  chroma = _mm_unpacklo_epi8(chroma, chroma);
  store16(out0 + x, _mm_and_si128(chroma, inRange(load16(y0 + x), k.y)));
  if constexpr (kLower) store16(out1 + x, _mm_and_si128(chroma, inRange(load16(y1 + x), k.y)));
}

// The chroma of blocks whose vote counts (0 to 4, one per byte) are given.
inline __m128i votedChroma(__m128i c, __m128i count, __m128i key) {
  const __m128i two = _mm_set1_epi8(2);
  const __m128i halfway = blend(_mm_cmpeq_epi8(count, two), c, _mm_avg_epu8(c, key));
  return blend(_mm_cmpgt_epi8(count, two), halfway, key);
}

// Snap of the 8 blocks at luma columns x .. x+15 of a row pair.
template <bool kLower>
inline void snapStep16(uint8_t* upper, uint8_t* lower, uint8_t* u, uint8_t* v, int x,
                       const Key128& k) {
  const __m128i cu = load8(u + x / 2);
  const __m128i cv = load8(v + x / 2);
  __m128i chroma = _mm_and_si128(inRange(cu, k.u), inRange(cv, k.v));
  chroma = _mm_unpacklo_epi8(chroma, chroma);
  const __m128i a = load16(upper + x);
  const __m128i ma = _mm_and_si128(chroma, inRange(a, k.y));
  __m128i b = _mm_setzero_si128();
  __m128i mb = _mm_setzero_si128();
  if constexpr (kLower) {
    b = load16(lower + x);
    mb = _mm_and_si128(chroma, inRange(b, k.y));
  }
  // No luma vote: nothing in these blocks changes, and nothing is written.
  if (_mm_movemask_epi8(_mm_or_si128(ma, mb)) == 0) return;
  store16(upper + x, blend(ma, a, k.keyY));
  if constexpr (kLower) store16(lower + x, blend(mb, b, k.keyY));
  // A match is -1 in its byte: the column votes of each row pair per byte,
  // then the two columns of each block summed in its 16-bit lane.
  const __m128i votes = _mm_sub_epi8(_mm_sub_epi8(_mm_setzero_si128(), ma), mb);
  const __m128i count16 = _mm_add_epi16(_mm_and_si128(votes, _mm_set1_epi16(0xFF)),
                                        _mm_srli_epi16(votes, 8));
  const __m128i count = _mm_packus_epi16(count16, count16);
  store8(u + x / 2, votedChroma(cu, count, k.keyU));
  store8(v + x / 2, votedChroma(cv, count, k.keyV));
}

}  // namespace
}  // namespace vantrell::kernels
