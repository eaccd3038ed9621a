// Conversion of a packed 0xRRGGBB key colour to the key's Y, U and V, by the
// BT.601 full-range equations.
#pragma once

#include <cstdint>

namespace vantrell {

struct KeyYuv {
  int y = 0;
  int u = 0;
  int v = 0;
};

// Each component is rounded half up from IEEE double arithmetic and clamped
// to 0..255. The result is the same whatever the compiler flags or the CPU's
// floating-point unit.
KeyYuv RgbToKeyYuv(int32_t colour);

}  // namespace vantrell
