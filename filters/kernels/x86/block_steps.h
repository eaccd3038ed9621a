// The steps of both kernels over a run of 2x2 blocks, written once over a
// vector type: V128 (SSE2) here, V256 (AVX2) in the AVX2 file. A step of
// V::kBytes blocks covers 2 * V::kBytes luma columns of a row pair. Everything
// here has internal linkage, so each file gets its own copy built with its
// own flags; for the same reason no inline function of the standard library
// (std::min and the like) is called here.
#pragma once

#include <emmintrin.h>
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "filters/kernels/vector_support.h"

namespace vantrell::kernels {
namespace {

struct V128 {
  using T = __m128i;
  static constexpr int kBytes = 16;
  static T load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const T*>(p)); }
  static void store(uint8_t* p, T v) { _mm_storeu_si128(reinterpret_cast<T*>(p), v); }
  static T splat(uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }
  static T zero() { return _mm_setzero_si128(); }
  static T sub(T a, T b) { return _mm_sub_epi8(a, b); }
  static T greater(T a, T b) { return _mm_cmpgt_epi8(a, b); }
  static T equal(T a, T b) { return _mm_cmpeq_epi8(a, b); }
  static T andNot(T a, T b) { return _mm_andnot_si128(a, b); }
  static T orBits(T a, T b) { return _mm_or_si128(a, b); }
  static T xorBits(T a, T b) { return _mm_xor_si128(a, b); }
  static T average(T a, T b) { return _mm_avg_epu8(a, b); }
  static bool none(T m) { return _mm_movemask_epi8(m) == 0; }
  // b where m is set, else a.
  static T blend(T m, T a, T b) {
#if defined(__SSE4_1__)
    return _mm_blendv_epi8(a, b, m);
#else
    return _mm_or_si128(_mm_andnot_si128(m, a), _mm_and_si128(m, b));
#endif
  }
  // Each byte of m doubled: lo covers luma columns 0 .. kBytes-1, hi the rest.
  static void spread(T m, T* lo, T* hi) {
    *lo = _mm_unpacklo_epi8(m, m);
    *hi = _mm_unpackhi_epi8(m, m);
  }
  // Byte pairs (0 to 2 each) summed into 16-bit lanes.
  static T pairSums(T votes) {
#if defined(__SSSE3__)
    return _mm_maddubs_epi16(votes, _mm_set1_epi8(1));
#else
    return _mm_add_epi16(_mm_and_si128(votes, _mm_set1_epi16(0xFF)), _mm_srli_epi16(votes, 8));
#endif
  }
  // 16-bit lanes of two vectors back to bytes, in order.
  static T pack(T lo, T hi) {
    return _mm_packus_epi16(lo, hi);
  }
};

// One key component in the form of the compare: s lies outside when
// int8_t(s - (low ^ 0x80)) > int8_t(span ^ 0x80), which is uint8_t(s - low) > span.
template <class V>
struct Bounds {
  typename V::T low, span;
  explicit Bounds(SampleRange r)
      : low(V::splat(static_cast<uint8_t>(r.low ^ 0x80))),
        span(V::splat(static_cast<uint8_t>(r.span ^ 0x80))) {}
  typename V::T outside(typename V::T s) const { return V::greater(V::sub(s, low), span); }
};

template <class V>
struct BlockKey {
  Bounds<V> y, u, v;
  typename V::T keyY, keyU, keyV;
  BlockKey(const KeyRanges& ranges, const KeyColourSettings& key)
      : y(ranges.y),
        u(ranges.u),
        v(ranges.v),
        keyY(V::splat(key.keyY)),
        keyU(V::splat(key.keyU)),
        keyV(V::splat(key.keyV)) {}
};

// 0xFF for each block whose U and V both match, doubled over its two columns.
template <class V>
inline void chromaMatches(typename V::T cu, typename V::T cv, const BlockKey<V>& k,
                          typename V::T* lo, typename V::T* hi) {
  const typename V::T outside = V::orBits(k.u.outside(cu), k.v.outside(cv));
  V::spread(V::xorBits(outside, V::equal(cu, cu)), lo, hi);
}

template <class V, bool kLower>
inline void maskStep(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                     uint8_t* out0, uint8_t* out1, int x, const BlockKey<V>& k) {
  typename V::T lo, hi;
  chromaMatches(V::load(u + x / 2), V::load(v + x / 2), k, &lo, &hi);
  constexpr int n = V::kBytes;
  V::store(out0 + x, V::andNot(k.y.outside(V::load(y0 + x)), lo));
  V::store(out0 + x + n, V::andNot(k.y.outside(V::load(y0 + x + n)), hi));
  if constexpr (kLower) {
    V::store(out1 + x, V::andNot(k.y.outside(V::load(y1 + x)), lo));
    V::store(out1 + x + n, V::andNot(k.y.outside(V::load(y1 + x + n)), hi));
  }
}

// The chroma of blocks with the given vote counts (0 to 4, one per byte).
template <class V>
inline typename V::T votedChroma(typename V::T c, typename V::T count, typename V::T key) {
  const typename V::T two = V::splat(2);
  const typename V::T halfway = V::blend(V::equal(count, two), c, V::average(c, key));
  return V::blend(V::greater(count, two), halfway, key);
}

template <class V, bool kLower>
inline void snapStep(uint8_t* upper, uint8_t* lower, uint8_t* u, uint8_t* v, int x,
                     const BlockKey<V>& k) {
  using T = typename V::T;
  constexpr int n = V::kBytes;
  const T cu = V::load(u + x / 2);
  const T cv = V::load(v + x / 2);
  T lo, hi;
  chromaMatches(cu, cv, k, &lo, &hi);
  const T a0 = V::load(upper + x), a1 = V::load(upper + x + n);
  const T ma0 = V::andNot(k.y.outside(a0), lo), ma1 = V::andNot(k.y.outside(a1), hi);
  T b0 = V::zero(), b1 = V::zero(), mb0 = V::zero(), mb1 = V::zero();
  if constexpr (kLower) {
    b0 = V::load(lower + x);
    b1 = V::load(lower + x + n);
    mb0 = V::andNot(k.y.outside(b0), lo);
    mb1 = V::andNot(k.y.outside(b1), hi);
  }
  // Without a luma vote nothing in these blocks changes: write nothing.
  if (V::none(V::orBits(V::orBits(ma0, ma1), V::orBits(mb0, mb1)))) return;
  V::store(upper + x, V::blend(ma0, a0, k.keyY));
  V::store(upper + x + n, V::blend(ma1, a1, k.keyY));
  if constexpr (kLower) {
    V::store(lower + x, V::blend(mb0, b0, k.keyY));
    V::store(lower + x + n, V::blend(mb1, b1, k.keyY));
  }
  // A match is -1: negated and summed, each column's votes; then the two
  // columns of each block summed in its 16-bit lane.
  const T votes0 = V::sub(V::sub(V::zero(), ma0), mb0);
  const T votes1 = V::sub(V::sub(V::zero(), ma1), mb1);
  const T count = V::pack(V::pairSums(votes0), V::pairSums(votes1));
  V::store(u + x / 2, votedChroma<V>(cu, count, k.keyU));
  V::store(v + x / 2, votedChroma<V>(cv, count, k.keyV));
}

// Steps of 8 blocks (16 luma columns) for the ends of rows, in 128-bit vectors
// with 8-byte chroma loads and stores.
inline __m128i load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void store8(uint8_t* p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

template <bool kLower>
inline void maskHalfStep(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                         uint8_t* out0, uint8_t* out1, int x, const BlockKey<V128>& k) {
  __m128i lo, hi;
  chromaMatches(load8(u + x / 2), load8(v + x / 2), k, &lo, &hi);
  V128::store(out0 + x, V128::andNot(k.y.outside(V128::load(y0 + x)), lo));
  if constexpr (kLower) V128::store(out1 + x, V128::andNot(k.y.outside(V128::load(y1 + x)), lo));
}

template <bool kLower>
inline void snapHalfStep(uint8_t* upper, uint8_t* lower, uint8_t* u, uint8_t* v, int x,
                         const BlockKey<V128>& k) {
  const __m128i cu = load8(u + x / 2);
  const __m128i cv = load8(v + x / 2);
  __m128i lo, hi;
  chromaMatches(cu, cv, k, &lo, &hi);
  const __m128i a = V128::load(upper + x);
  const __m128i ma = V128::andNot(k.y.outside(a), lo);
  __m128i b = V128::zero(), mb = V128::zero();
  if constexpr (kLower) {
    b = V128::load(lower + x);
    mb = V128::andNot(k.y.outside(b), lo);
  }
  if (V128::none(V128::orBits(ma, mb))) return;
  V128::store(upper + x, V128::blend(ma, a, k.keyY));
  if constexpr (kLower) V128::store(lower + x, V128::blend(mb, b, k.keyY));
  const __m128i votes = V128::sub(V128::sub(V128::zero(), ma), mb);
  const __m128i sums = V128::pairSums(votes);
  const __m128i count = V128::pack(sums, sums);
  store8(u + x / 2, votedChroma<V128>(cu, count, k.keyU));
  store8(v + x / 2, votedChroma<V128>(cv, count, k.keyV));
}

// A plane's rows from row `from` on; none when `from` is past its last row.
inline PlaneView<uint8_t> rowsFrom(const PlaneView<uint8_t>& plane, int from) {
  if (from >= plane.height) return {plane.data, plane.pitch, plane.rowSize, 0};
  return {plane.data + from * plane.pitch, plane.pitch, plane.rowSize, plane.height - from};
}

// A chroma row of the mask's destination, filled with 128 while the luma of
// its row pair is written; null when the pair has none.
struct GreyRow {
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int uSize = 0, vSize = 0;
};

// A row pair in steps of V, then 128-bit steps, then the scalar row for the rest.
template <class V, bool kLower>
inline void maskRowPair(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                        uint8_t* out0, uint8_t* out1, const GreyRow& grey, int width,
                        const BlockKey<V>& k, const BlockKey<V128>& k128,
                        const KeyColourSettings& key) {
  constexpr int n = 2 * V::kBytes;
  const int vectorEnd = width > 0 ? width / n * n : 0;
  const bool greyInLoop = grey.u && vectorEnd / 2 <= grey.uSize && vectorEnd / 2 <= grey.vSize;
  const typename V::T g = V::splat(128);
  int x = 0;
  for (; x + n <= width; x += n) {
    maskStep<V, kLower>(y0, y1, u, v, out0, out1, x, k);
    if (greyInLoop) {
      V::store(grey.u + x / 2, g);
      V::store(grey.v + x / 2, g);
    }
  }
  const int greyDone = greyInLoop ? x / 2 : 0;
  for (; x + 32 <= width; x += 32) maskStep<V128, kLower>(y0, y1, u, v, out0, out1, x, k128);
  if (x + 16 <= width) {
    maskHalfStep<kLower>(y0, y1, u, v, out0, out1, x, k128);
    x += 16;
  }
  maskRowScalar(y0, u, v, out0, x, width, key);
  if constexpr (kLower) maskRowScalar(y1, u, v, out1, x, width, key);
  if (grey.u) {
    if (grey.uSize > greyDone) std::memset(grey.u + greyDone, 128, grey.uSize - greyDone);
    if (grey.vSize > greyDone) std::memset(grey.v + greyDone, 128, grey.vSize - greyDone);
  }
}

template <class V>
void maskFrame(const ConstFrame& src, const MutableFrame& dst, const KeyColourSettings& key) {
  const KeyRanges ranges = keyRanges(key);
  const int width = src.y.rowSize;
  const int height = src.y.height;
  if (ranges.none) {
    fillPlane({dst.y.data, dst.y.pitch, width, height}, 0);
    fillPlane(dst.u, 128);
    fillPlane(dst.v, 128);
    return;
  }
  const BlockKey<V> k(ranges, key);
  const BlockKey<V128> k128(ranges, key);
  const int greyRows = dst.u.height < dst.v.height ? dst.u.height : dst.v.height;
  int row = 0;  // chroma row of the pair
  for (; 2 * row < height; ++row) {
    const int r = 2 * row;
    const uint8_t* y0 = src.y.data + r * src.y.pitch;
    const uint8_t* u = src.u.data + row * src.u.pitch;
    const uint8_t* v = src.v.data + row * src.v.pitch;
    uint8_t* out0 = dst.y.data + r * dst.y.pitch;
    GreyRow grey;
    if (row < greyRows) {
      grey = {dst.u.data + row * dst.u.pitch, dst.v.data + row * dst.v.pitch, dst.u.rowSize,
              dst.v.rowSize};
    }
    if (r + 1 < height) {
      maskRowPair<V, true>(y0, y0 + src.y.pitch, u, v, out0, out0 + dst.y.pitch, grey, width, k,
                           k128, key);
    } else {
      maskRowPair<V, false>(y0, nullptr, u, v, out0, nullptr, grey, width, k, k128, key);
    }
  }
  const int greyed = row < greyRows ? row : greyRows > 0 ? greyRows : 0;
  fillPlane(rowsFrom(dst.u, greyed), 128);
  fillPlane(rowsFrom(dst.v, greyed), 128);
}

template <class V, bool kLower>
inline void snapRowPair(uint8_t* upper, uint8_t* lower, uint8_t* u, uint8_t* v, int width,
                        const BlockKey<V>& k, const BlockKey<V128>& k128,
                        const KeyColourSettings& key) {
  constexpr int n = 2 * V::kBytes;
  int x = 0;
  for (; x + n <= width; x += n) snapStep<V, kLower>(upper, lower, u, v, x, k);
  for (; x + 32 <= width; x += 32) snapStep<V128, kLower>(upper, lower, u, v, x, k128);
  if (x + 16 <= width) {
    snapHalfStep<kLower>(upper, lower, u, v, x, k128);
    x += 16;
  }
  snapRowPairScalar(upper, lower, u, v, x, width, key);
}

template <class V>
void snapFrame(const MutableFrame& frame, const KeyColourSettings& key) {
  const KeyRanges ranges = keyRanges(key);
  if (ranges.none) return;
  const BlockKey<V> k(ranges, key);
  const BlockKey<V128> k128(ranges, key);
  const int width = frame.y.rowSize;
  const int height = frame.y.height;
  for (int row = 0; 2 * row < height; ++row) {
    const int r = 2 * row;
    uint8_t* upper = frame.y.data + r * frame.y.pitch;
    uint8_t* u = frame.u.data + row * frame.u.pitch;
    uint8_t* v = frame.v.data + row * frame.v.pitch;
    if (r + 1 < height) {
      snapRowPair<V, true>(upper, upper + frame.y.pitch, u, v, width, k, k128, key);
    } else {
      snapRowPair<V, false>(upper, nullptr, u, v, width, k, k128, key);
    }
  }
}

}  // namespace
}  // namespace vantrell::kernels
