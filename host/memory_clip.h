// Clips that produce frames from plane data held in memory, for tests and
// for the built-in sources.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host/host_environment.h"
#include "plugin/host_interface.h"

namespace vantrell::host {

// Planes of one frame, rows packed (pitch equals row size). For planar 4:2:0
// formats: y, u and v; for packed formats (RGB, YUY2) only y holds the frame.
struct PlaneData {
  std::vector<uint8_t> y, u, v;
};

// Makes a VideoInfo of the given format and size.
VideoInfo makeVideoInfo(unsigned pixelType, int width, int height, int numFrames,
                        unsigned fpsNumerator = 25, unsigned fpsDenominator = 1);

// Row size and height of a plane of vi's format.
int planeRowSize(const VideoInfo& vi, int plane);
int planeHeight(const VideoInfo& vi, int plane);

// A clip whose frame n is made by `produce(n)`, copied into a frame from the
// environment's pool (with the given padding when set).
class MemoryClip : public IClip {
 public:
  using Producer = std::function<PlaneData(int n)>;
  MemoryClip(VideoInfo vi, Producer produce, FramePadding padding = {}, bool usePadding = false);

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override;
  bool AVSC_CC GetParity(int n) override;
  void AVSC_CC GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override;
  void AVSC_CC SetCacheHints(int, int) override {}
  const VideoInfo& AVSC_CC GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
  Producer produce_;
  FramePadding padding_;
  bool usePadding_;
};

// Copies the planes of a frame out, rows packed.
PlaneData readPlanes(const PVideoFrame& frame, const VideoInfo& vi);

}  // namespace vantrell::host
