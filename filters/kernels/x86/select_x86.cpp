// What this x86 CPU runs, from CPUID and the state the OS saves.
#include <cpuid.h>

#include "filters/kernels/x86/kernels_x86.h"

namespace vantrell::kernels {

namespace {

// AVX2 needs the OS to save the YMM state on a context switch, which the CPU's
// feature bits alone do not say; XCR0 bits 1 and 2 (SSE and AVX state) do.
bool osSavesAvxState() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return false;
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  return (xcr0Low & 0x6) == 0x6;
}

}  // namespace

void addX86Paths(std::vector<BuiltPath>& paths) {
  // The feature table may not be filled yet when called from a static constructor.
  __builtin_cpu_init();
  paths.push_back({{KernelPath::Sse2, maskSse2, snapSse2}, __builtin_cpu_supports("sse2") != 0});
  paths.push_back({{KernelPath::Avx2, maskAvx2, snapAvx2},
                   __builtin_cpu_supports("avx2") && osSavesAvxState()});
}

}  // namespace vantrell::kernels
