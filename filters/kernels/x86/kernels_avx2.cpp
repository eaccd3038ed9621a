// The AVX2 path: 64 luma columns of a row pair per step, then the 128-bit
// steps for the end of the row. Built with -mavx2.
#include <immintrin.h>

#include "filters/kernels/x86/block_steps.h"
#include "filters/kernels/x86/kernels_x86.h"

namespace vantrell::kernels {

namespace {

struct V256 {
  using T = __m256i;
  static constexpr int kBytes = 32;
  static T load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const T*>(p)); }
  static void store(uint8_t* p, T v) { _mm256_storeu_si256(reinterpret_cast<T*>(p), v); }
  static T splat(uint8_t b) { return _mm256_set1_epi8(static_cast<char>(b)); }
  static T zero() { return _mm256_setzero_si256(); }
  static T sub(T a, T b) { return _mm256_sub_epi8(a, b); }
  static T greater(T a, T b) { return _mm256_cmpgt_epi8(a, b); }
  static T equal(T a, T b) { return _mm256_cmpeq_epi8(a, b); }
  static T andNot(T a, T b) { return _mm256_andnot_si256(a, b); }
  static T orBits(T a, T b) { return _mm256_or_si256(a, b); }
  static T xorBits(T a, T b) { return _mm256_xor_si256(a, b); }
  static T average(T a, T b) { return _mm256_avg_epu8(a, b); }
  static bool none(T m) { return _mm256_testz_si256(m, m) != 0; }
  static T blend(T m, T a, T b) { return _mm256_blendv_epi8(a, b, m); }
  // The unpacks work within 128-bit lanes: quarter order 0, 2, 1, 3 first
  // puts blocks 0-15 into the low halves of the lanes and 16-31 into the high.
  static void spread(T m, T* lo, T* hi) {
    const T q = _mm256_permute4x64_epi64(m, 0xD8);
    *lo = _mm256_unpacklo_epi8(q, q);
    *hi = _mm256_unpackhi_epi8(q, q);
  }
  static T pairSums(T votes) { return _mm256_maddubs_epi16(votes, _mm256_set1_epi8(1)); }
  // The pack, too, works within lanes; the same reorder undoes it.
  static T pack(T lo, T hi) { return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8); }
};

}  // namespace

void maskAvx2(const ConstFrame& src, const MutableFrame& dst, const KeyColourSettings& key) {
  maskFrame<V256>(src, dst, key);
}

void snapAvx2(const MutableFrame& frame, const KeyColourSettings& key) {
  snapFrame<V256>(frame, key);
}

}  // namespace vantrell::kernels
