#include "host/tap_clip.h"

#include <utility>

namespace vantrell::host {

TapClip::TapClip(const PClip& child, int frame) : GenericVideoFilter(child), frame_(frame) {}

PVideoFrame TapClip::GetFrame(int n, IScriptEnvironment* env) {
  PVideoFrame f = child->GetFrame(n, env);
  if (n == frame_) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_ = f;
  }
  return f;
}

PVideoFrame TapClip::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(kept_);
}

}  // namespace vantrell::host
