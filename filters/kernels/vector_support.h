// What the vector kernels share, built with the baseline flags: the per-frame
// form of the key and the scalar rows. Only plain functions live
// here; an inline function shared with the instruction-set files could be
// emitted once with their flags and then run on a CPU that lacks them.
#pragma once

#include <cstdint>

#include "filters/kernels/kernels.h"

namespace vantrell::kernels {

// The samples that match one key component: s matches exactly when
// uint8_t(s - low) <= span, which is one subtract, min and compare per vector.
struct SampleRange {
  uint8_t low = 0;
  uint8_t span = 0;
};

struct KeyRanges {
  bool none = true;  // some tolerance is 0 or less: no sample matches at all
  SampleRange y, u, v;
};

KeyRanges keyRanges(const KeyColourSettings& key);

// The scalar kernels' own rows (kernels_scalar.cpp), which also finish the
// vector kernels' rows. The mask of a luma row from column x0 (even) to width.
void maskRowScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, int x0,
                   int width, const KeyColourSettings& key);

// The snap of a row pair from column x0 (even) to width;
// lower is null for a last row without a partner.
void snapRowPairScalar(uint8_t* upper, uint8_t* lower, uint8_t* u, uint8_t* v, int x0, int width,
                       const KeyColourSettings& key);

}  // namespace vantrell::kernels
