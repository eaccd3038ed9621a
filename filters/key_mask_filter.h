// KeyMaskFilter: a two-valued mask of the pixels near a key colour.
#pragma once

#include "filters/kernels/kernels.h"
#include "filters/key_colour.h"
#include "plugin/host_interface.h"

namespace vantrell {

class KeyMaskFilter : public GenericVideoFilter {
 public:
  KeyMaskFilter(PClip child, int keyY, int keyU, int keyV, int lumaTolerance, int chromaTolerance,
                IScriptEnvironment* env, kernels::KernelSet kernelSet = kernels::bestKernels());

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override;

  const KeyColourSettings& settings() const { return settings_; }

 private:
  const KeyColourSettings settings_;
  const kernels::KernelSet kernels_;
};

}  // namespace vantrell
