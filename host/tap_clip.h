// A clip that passes its child's frames on and keeps a handle on some of them.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "plugin/host_interface.h"

namespace vantrell::host {

// Keeps the handles on the frames numbered in `frames` as the filters pull
// them, for a picture of the source beside the result. A filter that changes
// its source in place then works on a copy.
class TapClip : public GenericVideoFilter {
 public:
  TapClip(const PClip& child, const std::vector<int>& frames);

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override;
  // The kept frame n, or an empty handle if it was not pulled.
  PVideoFrame kept(int n);

 private:
  std::mutex mutex_;
  std::map<int, PVideoFrame> kept_;  // keys fixed at construction
};

}  // namespace vantrell::host
