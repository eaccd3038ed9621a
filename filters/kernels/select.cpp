// Picks the kernels once, from what the CPU reports.
#include "filters/kernels/kernels.h"

#if defined(VANTRELL_KERNELS_X86)
#include <cpuid.h>

#include "filters/kernels/x86/kernels_x86.h"
#endif

namespace vantrell::kernels {

namespace {

#if defined(VANTRELL_KERNELS_X86)
// AVX2 needs the OS to save the YMM state on a context switch, which the CPU's
// feature bits alone do not say; XCR0 bits 1 and 2 (SSE and AVX state) do.
bool osSavesAvxState() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return false;
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  return (xcr0Low & 0x6) == 0x6;
}
#endif

}  // namespace

const char* pathName(KernelPath path) {
  switch (path) {
    case KernelPath::Sse2: return "sse2";
    case KernelPath::Avx2: return "avx2";
    default: return "scalar";
  }
}

std::vector<KernelPath> builtPaths() {
#if defined(VANTRELL_KERNELS_X86)
  return {KernelPath::Scalar, KernelPath::Sse2, KernelPath::Avx2};
#else
  return {KernelPath::Scalar};
#endif
}

bool cpuSupports(KernelPath path) {
#if defined(VANTRELL_KERNELS_X86)
  // The feature table may not be filled yet when called from a static constructor.
  __builtin_cpu_init();
#endif
  switch (path) {
    case KernelPath::Scalar: return true;
#if defined(VANTRELL_KERNELS_X86)
    case KernelPath::Sse2: return __builtin_cpu_supports("sse2");
    case KernelPath::Avx2: return __builtin_cpu_supports("avx2") && osSavesAvxState();
#endif
    default: return false;
  }
}

KernelSet kernelsFor(KernelPath path) {
  switch (path) {
#if defined(VANTRELL_KERNELS_X86)
    case KernelPath::Sse2: return {KernelPath::Sse2, maskSse2, snapSse2};
    case KernelPath::Avx2: return {KernelPath::Avx2, maskAvx2, snapAvx2};
#endif
    default: return KernelSet{};
  }
}

KernelSet bestKernels() {
  const std::vector<KernelPath> paths = builtPaths();
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    if (cpuSupports(*it)) return kernelsFor(*it);
  }
  return KernelSet{};
}

}  // namespace vantrell::kernels
