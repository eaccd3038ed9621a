// How much memory and how many threads a run takes, in one place: the
// allocator's tuning, the threads and frames in flight, and the decoder's
// window.
#pragma once

#include "plugin/host_interface.h"

namespace vantrell::tool {

// Frames and FFmpeg's packets are a few megabytes each, freed and allocated
// again for every frame. By default the allocator maps such blocks afresh
// or gives their pages back to the kernel at each free, so every frame
// would be written into new, uncached pages: this keeps them.
void keepFrameMemory();

// The preview is a long-lived server: a spike of requests must not leave
// its memory in the process. Small thresholds give freed memory back to the
// kernel soon after a free.
void giveMemoryBack();
// Gives back the free memory the allocator holds now, between the blocks
// in use and in every thread's arena too.
void releaseFreeMemory();

struct RunShape {
  int threads = 1;   // threads that pull frames
  int inFlight = 2;  // frames pulled and not yet written
  // The decoder holds at most `decodeWindow` frames, `decodeAhead` of them
  // decoded before they are asked for, so that decoding goes on while the
  // filters run. While the decoder has not got the next frame, the pipeline
  // lets one worker pull frame after frame (PipelineSettings::ready), so a
  // source slower than the filters keeps few threads busy, with warm caches.
  int decodeWindow = 4;
  int decodeAhead = 2;
};

// What the default thread count depends on.
struct RunLoad {
  int filters = 0;  // calls in the script
  // Frames come in order from one reader on a thread of its own (a pipe, a
  // decoder).
  bool readsAhead = false;
};

// Each frame in flight may hold a source, a result and a frame between
// filters; huge frames get fewer threads, so memory stays within a budget.
// `requestedThreads` 0 means the default: it follows the work, up to all the
// cores the process may use (media::usableCpus) on a small machine and three
// quarters of them on a larger one, where the cores share one memory
// bandwidth. Frames read at positions get four threads and one per filter; a
// source read ahead on a thread of its own sets the pace, and the workers
// only filter, one per filter. The README's thread section has the figures.
RunShape planRun(const VideoInfo& vi, int requestedThreads, const RunLoad& load);

}  // namespace vantrell::tool
