// Frames pulled on a pool of threads and handed on in order.
#pragma once

#include <atomic>
#include <functional>

#include "plugin/host_interface.h"

namespace vantrell::tool {

struct PipelineSettings {
  int start = 0;
  int end = 0;       // inclusive
  int threads = 1;   // threads that pull frames
  int inFlight = 2;  // most frames pulled and not yet delivered
  // Set from outside (a signal) to stop the run; it then throws.
  const std::atomic<bool>* interrupted = nullptr;
  // True when the source can give frame n at once. With it, one thread pulls
  // frame after frame while the source is slower than the filters.
  std::function<bool(int)> ready;
};

// Pulls frames start..end of `clip` and calls `deliver(n, frame)` for each,
// in frame order, on the calling thread. `available(n)` is asked before
// frame n is pulled; false ends the run before n. A failure while pulling
// frame n is rethrown once the frames before it are delivered; a failure
// in `deliver` is rethrown at once. Output never depends on the thread count.
// Returns the number of frames delivered.
int runPipeline(const PClip& clip, IScriptEnvironment* env, const PipelineSettings& settings,
                const std::function<bool(int)>& available,
                const std::function<void(int, const PVideoFrame&)>& deliver);

}  // namespace vantrell::tool
