/*
 * Answers each frame request by having the kernel set fixed at construction compare the child's
 * frame with the key and write the mask into a newly allocated frame.
 */
#include "filters/key_mask_filter.h"

#include <utility>

#include "filters/frame_views.h"

namespace vantrell {

KeyMaskFilter::KeyMaskFilter(PClip child, int keyY, int keyU, int keyV, int lumaTolerance,
                             int chromaTolerance, IScriptEnvironment*, kernels::KernelSet kernelSet)
    : GenericVideoFilter(std::move(child)),
      settings_(makeKeyColourSettings(keyY, keyU, keyV, lumaTolerance, chromaTolerance)),
      kernels_(kernelSet) {}

PVideoFrame KeyMaskFilter::GetFrame(int n, IScriptEnvironment* env) {
  // Tested per frame, so a clip of another format constructs and fails only here. The kernels read
  // one chroma sample per 2x2 luma block.
  if (!vi.IsYV12()) env->ThrowError("Vantrell requires YV12.");
  PVideoFrame src = child->GetFrame(n, env);
  PVideoFrame dst = env->NewVideoFrame(vi, FRAME_ALIGN);
  const kernels::ConstFrame in = readView(src);
  kernels::MutableFrame out = writeView(dst);
  // The new frame has the source's format; its own pitches are used for it.
  out.y.rowSize = in.y.rowSize;
  out.y.height = in.y.height;
  kernels_.mask(in, out, settings_);
  return dst;
}

}  // namespace vantrell
