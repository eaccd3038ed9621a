// The built-in input: a synthetic green-screen scene, so the program runs
// with nothing else at hand.
#pragma once

#include "media/common/source_clip.h"

namespace vantrell::media {

// 640x360 I420 of square pixels, progressive, studio range, BT.601, 25 frames
// per second, 4 seconds. A lit, noisy green backdrop with a moving figure and
// a bouncing ball in several colours with soft edges and soft shadows. Every
// frame is a pure function of its number, computed in IEEE double without
// transcendental functions, so the bytes are the same on every run and
// platform.
class SampleClip : public SourceClip {
 public:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 360;
  static constexpr int kFrames = 100;

  SampleClip();

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override;
  const VideoInfo& AVSC_CC GetVideoInfo() override { return vi_; }

  bool hasFrame(int n) override { return n >= 0 && n < kFrames; }
  bool frameCountKnown() const override { return true; }
  const SourceDescription& description() const override { return description_; }

 private:
  VideoInfo vi_;
  SourceDescription description_;
};

}  // namespace vantrell::media
