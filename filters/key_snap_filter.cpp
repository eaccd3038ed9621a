/*
 * Pulls the child's frame and snaps pixels near the key colour in place, with settings and kernels
 * fixed at construction.
 */
#include "filters/key_snap_filter.h"

#include <utility>

#include "filters/frame_views.h"

namespace vantrell {

KeySnapFilter::KeySnapFilter(PClip child, int keyY, int keyU, int keyV, int lumaTolerance,
                             int chromaTolerance, IScriptEnvironment*, kernels::KernelSet kernelSet)
    : GenericVideoFilter(std::move(child)),
      settings_(makeKeyColourSettings(keyY, keyU, keyV, lumaTolerance, chromaTolerance)),
      kernels_(kernelSet) {}

PVideoFrame KeySnapFilter::GetFrame(int n, IScriptEnvironment* env) {
  if (!vi.IsYV12()) env->ThrowError("Osmerin requires YV12.");
  PVideoFrame frame = child->GetFrame(n, env);
  // Must precede writeView: a frame that is shared gets replaced by a private copy, and the kernel
  // writes through the view.
  env->MakeWritable(&frame);
  kernels_.snap(writeView(frame), settings_);
  return frame;
}

}  // namespace vantrell
