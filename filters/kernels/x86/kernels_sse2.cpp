// The SSE2 path: 32 luma columns of a row pair per step. Built with -msse2.
#include "filters/kernels/x86/block_steps.h"
#include "filters/kernels/x86/kernels_x86.h"

namespace vantrell::kernels {

void maskSse2(const ConstFrame& src, const MutableFrame& dst, const KeyColourSettings& key) {
  maskFrame<V128>(src, dst, key);
}

void snapSse2(const MutableFrame& frame, const KeyColourSettings& key) {
  snapFrame<V128>(frame, key);
}

}  // namespace vantrell::kernels
