// Plane views of host frames, for the kernels.
#pragma once

#include <algorithm>

#include "filters/kernels/kernels.h"
#include "plugin/host_interface.h"

namespace vantrell {

// The luma extent handed to a kernel is what the chroma planes cover, so a
// kernel never reads chroma past its plane.
template <typename Byte, typename PlanePtr>
kernels::FrameView<Byte> frameView(const PVideoFrame& frame, PlanePtr planePtr) {
  kernels::FrameView<Byte> view;
  const int chromaRow = std::min(frame->GetRowSize(PLANAR_U), frame->GetRowSize(PLANAR_V));
  const int chromaHeight = std::min(frame->GetHeight(PLANAR_U), frame->GetHeight(PLANAR_V));
  view.y = {planePtr(PLANAR_Y), frame->GetPitch(PLANAR_Y),
            std::min(frame->GetRowSize(PLANAR_Y), 2 * chromaRow),
            std::min(frame->GetHeight(PLANAR_Y), 2 * chromaHeight)};
  view.u = {planePtr(PLANAR_U), frame->GetPitch(PLANAR_U), frame->GetRowSize(PLANAR_U),
            frame->GetHeight(PLANAR_U)};
  view.v = {planePtr(PLANAR_V), frame->GetPitch(PLANAR_V), frame->GetRowSize(PLANAR_V),
            frame->GetHeight(PLANAR_V)};
  return view;
}

inline kernels::ConstFrame readView(const PVideoFrame& frame) {
  return frameView<const uint8_t>(frame, [&](int p) { return frame->GetReadPtr(p); });
}

inline kernels::MutableFrame writeView(const PVideoFrame& frame) {
  return frameView<uint8_t>(frame, [&](int p) { return frame->GetWritePtr(p); });
}

}  // namespace vantrell
