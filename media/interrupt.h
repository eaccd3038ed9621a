// The run's interruption, as the program's signal handler records it, seen by
// the readers that wait on input: a read that a signal breaks off stops
// there instead of waiting on.
#pragma once

#include <atomic>

namespace vantrell::media {

// The flag a signal sets; null (the default): nothing interrupts a read.
// The FFmpeg module holds its own copy of this, which the program sets
// when it loads the module.
void setInterruptFlag(const std::atomic<bool>* flag);
const std::atomic<bool>* interruptFlag();

// True once the flag is set.
bool interrupted();

}  // namespace vantrell::media
