/*
 * Copies a plane row by row, or in one block when neither buffer has padding between its rows.
 */
#include "host/plane_copy.h"

#include <cstring>

namespace vantrell::host {

void copyPlane(uint8_t* dst, ptrdiff_t dstPitch, const uint8_t* src, ptrdiff_t srcPitch,
               int rowSize, int height) {
  if (rowSize <= 0 || height <= 0) return;
  if (dstPitch == rowSize && srcPitch == rowSize) {
    std::memcpy(dst, src, static_cast<size_t>(rowSize) * static_cast<size_t>(height));
    return;
  }
  // A negative pitch steps backwards, so dst and src must point at the first row to copy.
  for (int r = 0; r < height; ++r, dst += dstPitch, src += srcPitch) {
    std::memcpy(dst, src, static_cast<size_t>(rowSize));
  }
}

}  // namespace vantrell::host
