/*
 * Holds the pointer to the current interruption and keeps its list of waiting threads: a
 * WakeOnInterrupt enters its thread when made and takes it out when destroyed, both under the
 * interruption's mutex.
 */
#include "media/common/interrupt.h"

#include <algorithm>

namespace vantrell::media {

namespace {

std::atomic<Interruption*> gInterruption{nullptr};

}  // namespace

void setInterruption(Interruption* interruption) {
  gInterruption = interruption;
}

Interruption* currentInterruption() {
  return gInterruption;
}

bool interrupted() {
  const Interruption* interruption = gInterruption;
  return interruption && interruption->flag.load();
}

WakeOnInterrupt::WakeOnInterrupt() : interruption_(gInterruption), thread_(pthread_self()) {
  if (!interruption_) return;
  std::lock_guard<std::mutex> lock(interruption_->mutex);
  interruption_->waiting.push_back(thread_);
}

WakeOnInterrupt::~WakeOnInterrupt() {
  if (!interruption_) return;
  std::lock_guard<std::mutex> lock(interruption_->mutex);
  std::vector<pthread_t>& waiting = interruption_->waiting;
  const auto it = std::find_if(waiting.begin(), waiting.end(),
                               [this](pthread_t t) { return pthread_equal(t, thread_) != 0; });
  // Only one entry goes, so a thread with nested waits stays listed until its outermost one ends.
  if (it != waiting.end()) waiting.erase(it);
}

}  // namespace vantrell::media
