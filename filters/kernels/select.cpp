// Picks the kernels once, from what the CPU reports.
#include "filters/kernels/kernels.h"

namespace vantrell::kernels {

const char* pathName(KernelPath path) {
  switch (path) {
    case KernelPath::Sse2: return "sse2";
    case KernelPath::Avx2: return "avx2";
    default: return "scalar";
  }
}

std::vector<KernelPath> builtPaths() { return {KernelPath::Scalar}; }

bool cpuSupports(KernelPath path) { return path == KernelPath::Scalar; }

KernelSet kernelsFor(KernelPath) { return KernelSet{}; }

KernelSet bestKernels() { return KernelSet{}; }

}  // namespace vantrell::kernels
