/*
 * Passes frames through and stores handles for the numbers chosen at construction; a repeated pull
 * replaces the handle.
 */
#include "host/tap_clip.h"

namespace vantrell::host {

TapClip::TapClip(const PClip& child, const std::vector<int>& frames) : GenericVideoFilter(child) {
  for (int n : frames) kept_[n];
}

PVideoFrame TapClip::GetFrame(int n, IScriptEnvironment* env) {
  PVideoFrame f = child->GetFrame(n, env);
  // The lookup needs no lock, since no key is added after construction; the mutex guards the
  // handles.
  const auto it = kept_.find(n);
  if (it != kept_.end()) {
    std::lock_guard<std::mutex> lock(mutex_);
    it->second = f;
  }
  return f;
}

PVideoFrame TapClip::kept(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = kept_.find(n);
  return it == kept_.end() ? PVideoFrame() : it->second;
}

}  // namespace vantrell::host
