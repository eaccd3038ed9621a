// Clips the program reads its input from. A decoded file may not know its
// length until its end is reached, so the program asks before it pulls.
#pragma once

#include "host/media/media_error.h"
#include "plugin/host_interface.h"

namespace vantrell::media {

class SourceClip : public IClip {
 public:
  // True when frame n exists. A sequential source may read ahead to it.
  virtual bool hasFrame(int n) = 0;
  // False when the frame count in the VideoInfo is only an upper bound and
  // the true end is found by reading.
  virtual bool frameCountKnown() const = 0;
  // True for full-range (0..255) YUV, false for studio range (16..235).
  virtual bool fullRange() const = 0;
  // Where chroma samples sit, in YUV4MPEG2's words: "420jpeg" (centred
  // between luma samples), "420mpeg2" (left), "420paldv" (top left).
  virtual const char* chromaSiting() const { return "420jpeg"; }

  bool AVSC_CC GetParity(int) override { return false; }
  void AVSC_CC GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void AVSC_CC SetCacheHints(int, int) override {}
};

}  // namespace vantrell::media
