/*
 * Keeps a pointer to the caller's flag, not a copy, so the flag must outlive its registration.
 */
#include "media/interrupt.h"

namespace vantrell::media {

namespace {

std::atomic<const std::atomic<bool>*> gFlag{nullptr};

}  // namespace

void setInterruptFlag(const std::atomic<bool>* flag) {
  gFlag = flag;
}

const std::atomic<bool>* interruptFlag() {
  return gFlag;
}

bool interrupted() {
  // Loaded once, so the pointer tested is the one read.
  const std::atomic<bool>* flag = gFlag;
  return flag && flag->load();
}

}  // namespace vantrell::media
