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
// `requestedThreads` 0 means the default. It follows the work, up to all
// the cores on a small machine and three quarters of them on a larger one,
// counting the cores the process may use (media::usableCpus): under
// `taskset -c 4,5` on 15 cores, threads for all fifteen made a chain of
// eleven filters on 1080p 1.5 times slower than two threads.
// the cores share one memory bandwidth, and on 15 cores a chain of eleven
// filters on 1080p ran in 0.156 s on 11 threads and 0.171 s on 14 (perf
// stat: the CPU time per frame grows by half again from 8 threads to 14).
// - frames read at positions: four threads and one per filter. One mask
//   stops gaining at 4 to 6 threads, when reading and writing fill the
//   memory bandwidth; past that, every thread added made the run slower
//   (1080p mask, 400 frames: 0.14 s on 6 threads, 0.16 to 0.25 s on 15),
//   from cache pressure and from the frame in order waiting on a thread the
//   scheduler has put aside.
// - from a source read ahead on a thread of its own, where the source sets
//   the pace, the workers only filter: one per filter (1080p H.264, one
//   mask: two threads were 2% slower than one, paired over 9 runs, while the
//   decode took 90% of the time).
RunShape planRun(const VideoInfo& vi, int requestedThreads, const RunLoad& load);

}  // namespace vantrell::tool
