// The 32-bit build carries the vector kernels beside the scalar ones and
// picks one of them on a CPU that has SSE2.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "filters/kernels/kernels.h"

namespace vantrell::kernels {
namespace {

TEST(Windows32Kernels, VectorPathsAreBuiltAndChosenWhereTheCpuHasThem) {
  const std::vector<KernelPath> paths = builtPaths();
  for (KernelPath p : {KernelPath::Sse2, KernelPath::Avx2}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << pathName(p);
  }
  const KernelPath best = bestKernels().path;
  std::cout << "kernel path chosen on this CPU: " << pathName(best) << '\n';
  if (cpuSupports(KernelPath::Sse2)) {
    EXPECT_NE(best, KernelPath::Scalar);
  } else {
    EXPECT_EQ(best, KernelPath::Scalar);
  }
}

}  // namespace
}  // namespace vantrell::kernels
