// Picks the kernels once: the scalar set, then whatever the instruction-set
// folder adds for this CPU family.
#include "filters/kernels/kernels.h"

#if defined(VANTRELL_KERNELS_X86)
#include "filters/kernels/x86/kernels_x86.h"
#endif

namespace vantrell::kernels {

namespace {

// Best last; built once, so the CPU is asked once.
const std::vector<BuiltPath>& paths() {
  static const std::vector<BuiltPath> table = [] {
    std::vector<BuiltPath> built = {{KernelSet{}, true}};
#if defined(VANTRELL_KERNELS_X86)
    addX86Paths(built);
#endif
    return built;
  }();
  return table;
}

const BuiltPath* find(KernelPath path) {
  for (const BuiltPath& p : paths()) {
    if (p.kernels.path == path) return &p;
  }
  return nullptr;
}

}  // namespace

const char* pathName(KernelPath path) {
  switch (path) {
    case KernelPath::Sse2: return "sse2";
    case KernelPath::Avx2: return "avx2";
    default: return "scalar";
  }
}

std::vector<KernelPath> builtPaths() {
  std::vector<KernelPath> built;
  for (const BuiltPath& p : paths()) built.push_back(p.kernels.path);
  return built;
}

bool cpuSupports(KernelPath path) {
  const BuiltPath* p = find(path);
  return p && p->cpuRuns;
}

KernelSet kernelsFor(KernelPath path) {
  const BuiltPath* p = find(path);
  return p ? p->kernels : KernelSet{};
}

KernelSet bestKernels() {
  const std::vector<BuiltPath>& built = paths();
  for (auto it = built.rbegin(); it != built.rend(); ++it) {
    if (it->cpuRuns) return it->kernels;
  }
  return KernelSet{};
}

}  // namespace vantrell::kernels
