// The x86 paths. Each is defined in a file built with its instruction set's
// flags; call one only when the CPU reports that set (select_x86.cpp).
#pragma once

#include <vector>

#include "filters/kernels/kernels.h"

namespace vantrell::kernels {

// Appends the x86 paths built into this library, lowest first, each with
// whether this CPU runs it. Built with the baseline flags.
void addX86Paths(std::vector<BuiltPath>& paths);

void maskSse2(const ConstFrame& src, const MutableFrame& dst, const KeyColourSettings& key);
void snapSse2(const MutableFrame& frame, const KeyColourSettings& key);

void maskAvx2(const ConstFrame& src, const MutableFrame& dst, const KeyColourSettings& key);
void snapAvx2(const MutableFrame& frame, const KeyColourSettings& key);

}  // namespace vantrell::kernels
