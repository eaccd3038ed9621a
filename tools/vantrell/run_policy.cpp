#include "tools/vantrell/run_policy.h"

#include <malloc.h>

#include <algorithm>

#include "media/common/cpu_count.h"

namespace vantrell::tool {
namespace {

constexpr long long kMemoryBudget = 1LL << 30;
// A frame of the preview (1080p is 3 MB in YV12) is mapped afresh and
// unmapped when freed.
constexpr int kServerMemoryThreshold = 1 << 20;
constexpr int kDecodeAhead = 2;
// Threads that reading and writing frames at positions keep busy before the
// memory bandwidth is full (see planRun).
constexpr int kPositionalThreads = 4;

}  // namespace

void keepFrameMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMemoryBudget));
}

void giveMemoryBack() {
  mallopt(M_MMAP_THRESHOLD, kServerMemoryThreshold);
  mallopt(M_TRIM_THRESHOLD, kServerMemoryThreshold);
}

void releaseFreeMemory() {
  malloc_trim(0);
}

RunShape planRun(const VideoInfo& vi, int requestedThreads, const RunLoad& load) {
  const long long frameBytes = 4LL * std::max(vi.width, 1) * std::max(vi.height, 1);
  const int affordable = static_cast<int>(std::clamp(kMemoryBudget / (3 * frameBytes), 2LL, 256LL));
  const int cores = media::usableCpus();
  int threads = requestedThreads;
  if (threads <= 0) {
    const int wanted = load.readsAhead ? load.filters : kPositionalThreads + load.filters;
    threads = std::clamp(wanted, 1, cores <= 4 ? cores : cores * 3 / 4);
  }
  threads = std::min(threads, std::max(1, affordable - 2));
  RunShape shape;
  shape.threads = threads;
  shape.inFlight = std::min(threads + 2, affordable);
  shape.decodeAhead = kDecodeAhead;
  shape.decodeWindow = shape.inFlight + kDecodeAhead;
  return shape;
}

}  // namespace vantrell::tool
