// A clip whose frames a function hands out: one frame held for every request
// (the frame a measurement is drawn from), or frames a test makes one by one
// (frames over lent planes, a frame given away once).
#pragma once

#include <functional>
#include <utility>

#include "plugin/host_interface.h"

namespace vantrell::host {

class FunctionClip : public IClip {
 public:
  FunctionClip(const VideoInfo& vi, std::function<PVideoFrame(int)> frame)
      : vi_(vi), frame_(std::move(frame)) {}
  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment*) override { return frame_(n); }
  bool AVSC_CC GetParity(int) override { return false; }
  void AVSC_CC GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void AVSC_CC SetCacheHints(int, int) override {}
  const VideoInfo& AVSC_CC GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
  std::function<PVideoFrame(int)> frame_;
};

}  // namespace vantrell::host
