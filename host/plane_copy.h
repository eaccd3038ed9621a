// The one copy of a plane between buffers of different pitches, used by the
// frame pool, the memory clips, the decoder and the writers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrell::host {

// Copies `height` rows of `rowSize` bytes. A pitch may be negative, for a
// plane read or written bottom-up.
void copyPlane(uint8_t* dst, ptrdiff_t dstPitch, const uint8_t* src, ptrdiff_t srcPitch,
               int rowSize, int height);

}  // namespace vantrell::host
