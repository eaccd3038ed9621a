// A clip that passes its child's frames on and keeps a handle on one of them.
#pragma once

#include <mutex>

#include "plugin/host_interface.h"

namespace vantrell::host {

// Keeps the handle on frame `frame` as the filters pull it, for a picture of
// the source beside the result. A filter that changes its source in place
// then works on a copy.
class TapClip : public GenericVideoFilter {
 public:
  TapClip(const PClip& child, int frame);

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override;
  // The kept frame, or an empty handle if it was not pulled; once.
  PVideoFrame take();

 private:
  int frame_;
  std::mutex mutex_;
  PVideoFrame kept_;
};

}  // namespace vantrell::host
