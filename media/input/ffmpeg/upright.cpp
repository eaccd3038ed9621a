#include "media/input/ffmpeg/upright.h"

#include <algorithm>
#include <cmath>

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
  cw -= 360 * std::floor(cw / 360 + 0.9 / 360);
  const double det = static_cast<double>(displayMatrix[0]) * displayMatrix[4] -
                     static_cast<double>(displayMatrix[1]) * displayMatrix[3];
  const bool mirrored = det < 0;
  if (mirrored) {
    throw MediaError(name +
                     " is mirrored by its display matrix, which the reader does not undo; "
                     "turn it upright first: ffmpeg -i in.mp4 -c:v libx264 upright.mp4");
  }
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

// Square tiles, so that the rows a tile reads and writes stay in the first
// level cache while it is transposed.
constexpr int kTile = 32;

// dst[y][x] = src[x][y] of a source walked from `origin` by `rowStep`
// between its rows and `colStep` between its columns.
void transpose(const uint8_t* origin, ptrdiff_t rowStep, ptrdiff_t colStep, uint8_t* dst,
               ptrdiff_t dstPitch, int width, int height) {
  for (int ty = 0; ty < height; ty += kTile) {
    const int yEnd = std::min(height, ty + kTile);
    for (int tx = 0; tx < width; tx += kTile) {
      const int xEnd = std::min(width, tx + kTile);
      for (int y = ty; y < yEnd; ++y) {
        uint8_t* out = dst + y * dstPitch;
        const uint8_t* in = origin + y * colStep;
        for (int x = tx; x < xEnd; ++x) out[x] = in[x * rowStep];
      }
    }
  }
}

}  // namespace

void turnPlane(const uint8_t* src, ptrdiff_t srcPitch, uint8_t* dst, ptrdiff_t dstPitch, int width,
               int height, Turn turn) {
  switch (turn) {
    case Turn::kNone:
      for (int y = 0; y < height; ++y) std::copy_n(src + y * srcPitch, width, dst + y * dstPitch);
      return;
    case Turn::kHalf:
      for (int y = 0; y < height; ++y) {
        const uint8_t* in = src + (height - 1 - y) * srcPitch;
        std::reverse_copy(in, in + width, dst + y * dstPitch);
      }
      return;
    case Turn::kClockwise:
      // The turned row y is the source's column y, read from its last row up.
      transpose(src + (width - 1) * srcPitch, -srcPitch, 1, dst, dstPitch, width, height);
      return;
    case Turn::kCounterClockwise:
      // The turned row y is the source's column height-1-y, read down.
      transpose(src + (height - 1), srcPitch, -1, dst, dstPitch, width, height);
      return;
  }
}

}  // namespace vantrell::media
