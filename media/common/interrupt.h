// The run's interruption, as the program's signal handling records it, seen by
// the readers that wait on input: a read that it breaks off stops there
// instead of waiting on.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace vantrell::media {

// Set once by a stop signal; the threads in a WakeOnInterrupt are woken then.
struct Interruption {
  std::atomic<bool> flag{false};
  std::mutex mutex;
  std::vector<pthread_t> waiting;  // with mutex held; a thread once for each of its waits
};

// The program's interruption; null (the default): nothing interrupts a read.
// The FFmpeg module holds its own copy of this pointer, which the program
// sets when it loads the module.
void setInterruption(Interruption* interruption);
Interruption* currentInterruption();

// True once the flag is set.
bool interrupted();

// While it lives, the interruption breaks off the blocking system calls of
// the thread that made it: they fail with EINTR, and the thread sees
// interrupted() instead of waiting on. Made around what may wait on input;
// no other thread is ever woken.
class WakeOnInterrupt {
 public:
  WakeOnInterrupt();
  ~WakeOnInterrupt();
  WakeOnInterrupt(const WakeOnInterrupt&) = delete;
  WakeOnInterrupt& operator=(const WakeOnInterrupt&) = delete;

 private:
  Interruption* interruption_;
  pthread_t thread_;
};

}  // namespace vantrell::media
