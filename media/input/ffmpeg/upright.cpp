/*
 * Works out from a stream's display matrix which turn puts its pictures upright, and applies a
 * turn to one plane of 8-bit samples at a time. uprightTurn() chooses the Turn or throws;
 * turnPlane() copies rows for no turn, reverses them for a half turn, and makes both quarter turns
 * one transposition by walking the source or the destination with a negative step. Vector code
 * takes blocks of 16 and scalar loops finish the edges. Source and destination must be separate
 * buffers, as samples are written while others are still to be read.
 */
#include "media/input/ffmpeg/upright.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/common/media_error.h"

extern "C" {
#include <libavutil/display.h>
}

namespace vantrell::media {

Turn uprightTurn(const int32_t* displayMatrix, const std::string& name) {
  if (!displayMatrix) return Turn::kNone;
  const double ccw = av_display_rotation_get(displayMatrix);
  if (std::isnan(ccw)) return Turn::kNone;
  // Clockwise, in [0, 360), with ffmpeg's tolerance of a degree.
  double cw = -std::round(ccw);
  // A counter-clockwise angle of 90 gives cw = -90; the floor is then -1 and cw becomes 270.
  cw -= 360 * std::floor(cw / 360 + 0.9 / 360);
  // The sign tells a flip, which the angle alone does not, so this is tested before the angle is
  // used. The entries are 16.16 fixed point: 65536 times 65536 would already overflow an int,
  // hence the doubles.
  const double det = static_cast<double>(displayMatrix[0]) * displayMatrix[4] -
                     static_cast<double>(displayMatrix[1]) * displayMatrix[3];
  const bool mirrored = det < 0;
  if (mirrored) {
    throw MediaError(name +
                     " is mirrored by its display matrix, which the reader does not undo; "
                     "turn it upright first: ffmpeg -i in.mp4 -c:v libx264 upright.mp4");
  }
  // cw is a whole number by now, so these tests take angles that round to the exact turn: 89.6
  // becomes 90 and passes, 88.9 becomes 89 and ends in the throw below.
  if (std::fabs(cw - 90) < 1) return Turn::kClockwise;
  if (std::fabs(cw - 180) < 1) return Turn::kHalf;
  if (std::fabs(cw - 270) < 1) return Turn::kCounterClockwise;
  if (std::fabs(cw) < 1 || std::fabs(cw - 360) < 1) return Turn::kNone;
  throw MediaError(
      name + " is rotated by " + std::to_string(static_cast<int>(cw)) +
      " degrees clockwise by its display matrix, which ffmpeg resamples and the reader does "
      "not; turn it upright first: ffmpeg -i in.mp4 -c:v libx264 upright.mp4");
}

int degreesOf(Turn turn) {
  switch (turn) {
    case Turn::kClockwise: return 90;
    case Turn::kHalf: return 180;
    case Turn::kCounterClockwise: return 270;
    case Turn::kNone: break;
  }
  return 0;
}

const char* turnName(Turn turn) {
  switch (turn) {
    case Turn::kClockwise: return "a quarter turn clockwise";
    case Turn::kHalf: return "a half turn";
    case Turn::kCounterClockwise: return "a quarter turn counter-clockwise";
    case Turn::kNone: break;
  }
  return "no turn";
}

namespace {

constexpr int kBlock = 16;

// dst[y * dstStep + x] = src[x * srcStep + y] over the samples from (x0, y0)
// on.
void transposeScalar(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep, int x0,
                     int y0, int width, int height) {
  // width and height are end bounds counted from 0, not from x0 and y0.
  for (int y = y0; y < height; ++y) {
    uint8_t* out = dst + y * dstStep;
    const uint8_t* in = src + y;
    for (int x = x0; x < width; ++x) out[x] = in[x * srcStep];
  }
}

#if defined(__SSE2__)
// Interleaving row i with row i + 8, four times over, transposes 16 rows of
// 16 bytes.
void transposeBlock(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep) {
  __m128i r[kBlock];
  for (int i = 0; i < kBlock; ++i) {
    r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * srcStep));
  }
  // Each pass rotates the 8-bit index row * 16 + column left by one bit, so four passes swap row
  // and column. The byte at row 1, column 2 goes from index 18 to 36, 72, 144 and 33, which is row
  // 2, column 1.
  for (int pass = 0; pass < 4; ++pass) {
    __m128i n[kBlock];
    for (int i = 0; i < kBlock / 2; ++i) {
      n[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
      n[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
    }
    for (int i = 0; i < kBlock; ++i) r[i] = n[i];
  }
  for (int i = 0; i < kBlock; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dstStep), r[i]);
  }
}
#endif

// Whole blocks by vectors where the CPU has them, the edges sample by sample.
void transpose(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep, int width,
               int height, TurnPath path) {
#if defined(__SSE2__)
  if (path == TurnPath::kPlain) {
    transposeScalar(src, srcStep, dst, dstStep, 0, 0, width, height);
    return;
  }
  const int blockWidth = width / kBlock * kBlock, blockHeight = height / kBlock * kBlock;
  for (int y = 0; y < blockHeight; y += kBlock) {
    for (int x = 0; x < blockWidth; x += kBlock) {
      transposeBlock(src + x * srcStep + y, srcStep, dst + y * dstStep + x, dstStep);
    }
  }
  // For a turned plane of 40 by 20 the blocks cover 32 by 16; this call adds the 8 columns to
  // their right, the next one rows 16 to 19 in full width.
  transposeScalar(src, srcStep, dst, dstStep, blockWidth, 0, width, blockHeight);
  transposeScalar(src, srcStep, dst, dstStep, 0, blockHeight, width, height);
#else
  (void)path;
  transposeScalar(src, srcStep, dst, dstStep, 0, 0, width, height);
#endif
}

// dst[x] = src[width - 1 - x].
void reverseRow(const uint8_t* src, uint8_t* dst, int width, TurnPath path) {
  int x = 0;
#if defined(__SSE2__)
  for (; path == TurnPath::kVectors && x + kBlock <= width; x += kBlock) {
    // Blocks are taken from the row's end: with a width of 40, src[24..39] goes to dst[0..15],
    // then src[8..23] to dst[16..31], and the scalar loop does the last 8.
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + width - kBlock - x));
    // Words reversed, then the two bytes of each.
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
    // The source's last four bytes, 12 13 14 15, are in front by now; this makes them 14 15 12 13,
    // and the shifts below 15 14 13 12.
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), v);
  }
#else
  (void)path;
#endif
  for (; x < width; ++x) dst[x] = src[width - 1 - x];
}

}  // namespace

void turnPlane(const uint8_t* src, ptrdiff_t srcPitch, uint8_t* dst, ptrdiff_t dstPitch, int width,
               int height, Turn turn, TurnPath path) {
  switch (turn) {
    case Turn::kNone:
      for (int y = 0; y < height; ++y) std::copy_n(src + y * srcPitch, width, dst + y * dstPitch);
      return;
    case Turn::kHalf:
      for (int y = 0; y < height; ++y)
        reverseRow(src + (height - 1 - y) * srcPitch, dst + y * dstPitch, width, path);
      return;
    // A source 3 wide and 2 high comes here with width 2 and height 3; its bottom left sample
    // becomes the top left one.
    case Turn::kClockwise:
      // The turned row y is the source's column y, read from its last row up.
      transpose(src + (width - 1) * srcPitch, -srcPitch, dst, dstPitch, width, height, path);
      return;
    case Turn::kCounterClockwise:
      // The source's column y, read down, is the turned row height-1-y.
      transpose(src, srcPitch, dst + (height - 1) * dstPitch, -dstPitch, width, height, path);
      return;
  }
}

}  // namespace vantrell::media
