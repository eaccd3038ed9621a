// The default thread count counts the CPUs the process may use.
#include "tools/vantrell/run_policy.h"

#include <gtest/gtest.h>

#include "media/common/cpu_count.h"
#include "tests/support/two_cpus.h"

namespace vantrell::tool {
namespace {

// Plans runs of a 1920x1080 clip with and without a limit of two CPUs, and checks that a request
// of 0 threads follows the limit while an explicit 8 overrides it.
TEST(RunPolicy, DefaultThreadsUnderTwoCpus) {
  if (media::usableCpus() < 8) GTEST_SKIP() << "fewer than eight CPUs to choose from";
  VideoInfo hd = {};
  hd.width = 1920;
  hd.height = 1080;
  const RunLoad chainAtPositions{11, false};
  // Planned before `two` exists: a result above 2 shows that the 2s expected below come from the
  // limit and not from the load.
  const int unbounded = planRun(hd, 0, chainAtPositions).threads;
  EXPECT_GT(unbounded, 2);
  const testing::TwoCpus two;
  const struct {
    const char* what;
    int requested;
    RunLoad load;
    int threads;
  } cases[] = {
      {"a chain of eleven read at positions", 0, chainAtPositions, 2},
      {"a mask read at positions", 0, {1, false}, 2},
      {"a chain of eleven read ahead", 0, {11, true}, 2},
      {"a mask read ahead", 0, {1, true}, 1},
      {"--threads 8", 8, chainAtPositions, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(planRun(hd, c.requested, c.load).threads, c.threads);
  }
}

}  // namespace
}  // namespace vantrell::tool
