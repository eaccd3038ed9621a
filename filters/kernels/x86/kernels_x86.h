// The x86 paths. Each is defined in a file built with its instruction set's
// flags; call one only when the CPU reports that set (select.cpp).
#pragma once

#include "filters/kernels/kernels.h"

namespace vantrell::kernels {

void maskSse2(const ConstFrame& src, const MutableFrame& dst, const KeySettings& key);
void snapSse2(const MutableFrame& frame, const KeySettings& key);

void maskAvx2(const ConstFrame& src, const MutableFrame& dst, const KeySettings& key);
void snapAvx2(const MutableFrame& frame, const KeySettings& key);

}  // namespace vantrell::kernels
