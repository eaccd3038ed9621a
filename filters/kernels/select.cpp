// The kernels: the scalar set, then whatever the instruction-set folder adds
// for this CPU family, found once; the best of them under the cap that
// VANTRELL_CPU names, at each choice.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "filters/kernels/kernels.h"

#if defined(VANTRELL_KERNELS_X86)
#include "filters/kernels/x86/kernels_x86.h"
#endif

namespace vantrell::kernels {

namespace {

// Best last; built once, so the CPU is asked once.
const std::vector<BuiltPath>& paths() {
  // Keeps one table of kernel sets and answers each lookup, listing and choice from it. The scalar
  // entry goes in first and is marked runnable, so a choice has something to fall back on.
  // Choosing walks the table from its end, so paths must be appended in rising order. The choice
  // without an argument turns the environment variable into a cap and hands over to the one that
  // takes it.
  static const std::vector<BuiltPath> table = [] {
    std::vector<BuiltPath> built = {{KernelSet{}, true}};
#if defined(VANTRELL_KERNELS_X86)
    addX86Paths(built);
#endif
    return built;
  }();
  return table;
}

// The table doesn't change once built, so the pointer stays valid; null means the path was not
// built.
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

// Does not look at cpuRuns: ask cpuSupports before running the result.
KernelSet kernelsFor(KernelPath path) {
  const BuiltPath* p = find(path);
  return p ? p->kernels : KernelSet{};
}

bool pathNamed(const std::string& name, KernelPath* path) {
  std::string lower;
  // The unsigned cast matters because tolower is undefined for negative char values.
  for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (KernelPath p : {KernelPath::Scalar, KernelPath::Sse2, KernelPath::Avx2}) {
    if (lower == pathName(p)) {
      *path = p;
      return true;
    }
  }
  return false;
}

KernelSet bestKernels(KernelPath cap) {
  const std::vector<BuiltPath>& built = paths();
  for (auto it = built.rbegin(); it != built.rend(); ++it) {
    // With a cap of Sse2 on a CPU that runs AVX2, the Avx2 entry is passed over and the Sse2 one
    // returned.
    if (it->cpuRuns && it->kernels.path <= cap) return it->kernels;
  }
  return KernelSet{};
}

KernelSet bestKernels() {
  KernelPath cap = KernelPath::Avx2;
  const char* named = std::getenv(kCpuCapVariable);
  // An empty value counts as unset. A failed pathNamed leaves cap untouched, so a bad name keeps
  // the Avx2 default, the highest path.
  if (named && *named && !pathNamed(named, &cap)) {
    static const bool said = [named] {
      std::fprintf(stderr, "Vantrell: %s=%s is not scalar, sse2 or avx2; it is ignored\n",
                   kCpuCapVariable, named);
      return true;
    }();
    (void)said;
  }
  return bestKernels(cap);
}

}  // namespace vantrell::kernels
