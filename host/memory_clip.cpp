/*
 * Turns packed plane data into frames and back. MemoryClip calls its producer for each requested
 * frame, checks every plane's byte count against the size that the VideoInfo implies, and copies
 * the rows into a new frame at that frame's own pitch. readPlanes() does the reverse, taking the
 * sizes from the frame itself. In both directions packed formats travel in y alone, with u and v
 * empty.
 */
#include "host/memory_clip.h"

#include <algorithm>
#include <string>
#include <utility>

#include "host/plane_copy.h"

namespace vantrell::host {
namespace {

// Any plane number other than U or V selects y.
const std::vector<uint8_t>& planeOf(const PlaneData& d, int plane) {
  return plane == PLANAR_U ? d.u : plane == PLANAR_V ? d.v : d.y;
}

std::vector<uint8_t>& planeOf(PlaneData& d, int plane) {
  return plane == PLANAR_U ? d.u : plane == PLANAR_V ? d.v : d.y;
}

const char* planeName(int plane) {
  return plane == PLANAR_U ? "U" : plane == PLANAR_V ? "V" : "Y";
}

}  // namespace

VideoInfo makeVideoInfo(unsigned pixelType, int width, int height, int numFrames,
                        unsigned fpsNumerator, unsigned fpsDenominator) {
  VideoInfo vi;
  vi.width = width;
  vi.height = height;
  vi.num_frames = numFrames;
  vi.fps_numerator = fpsNumerator;
  vi.fps_denominator = fpsDenominator;
  vi.SetPixelType(pixelType);
  return vi;
}

// Bytes per row without padding. Chroma width is rounded up, so a YV12 row 5 pixels wide has 5
// luma and 3 chroma bytes, while RGB24 has 15 bytes and no chroma. A format that bytesPerPixel()
// does not know counts as one byte per pixel.
int planeRowSize(const VideoInfo& vi, int plane) {
  if (plane == PLANAR_Y) return vi.width * std::max(1, bytesPerPixel(vi));
  return vi.IsYV12() ? (vi.width + 1) / 2 : 0;
}

int planeHeight(const VideoInfo& vi, int plane) {
  if (plane == PLANAR_Y) return vi.height;
  return vi.IsYV12() ? (vi.height + 1) / 2 : 0;
}

MemoryClip::MemoryClip(VideoInfo vi, Producer produce, FramePadding padding, bool usePadding)
    : vi_(vi), produce_(std::move(produce)), padding_(padding), usePadding_(usePadding) {}

PVideoFrame MemoryClip::GetFrame(int n, IScriptEnvironment* env) {
  // With num_frames at 0, every n is refused. The code below relies on ThrowError not returning.
  if (n < 0 || n >= vi_.num_frames) {
    env->ThrowError("MemoryClip: frame %d is outside 0..%d", n, vi_.num_frames - 1);
  }
  const PlaneData data = produce_(n);
  // The chosen padding can be passed only to a HostEnvironment; with any other environment the
  // frame gets plain FRAME_ALIGN, even when usePadding_ is set.
  auto* host = dynamic_cast<HostEnvironment*>(env);
  PVideoFrame frame = usePadding_ && host ? host->NewVideoFrame(vi_, padding_)
                                          : env->NewVideoFrame(vi_, FRAME_ALIGN);
  const int planes[] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  for (int plane : planes) {
    const int rowSize = planeRowSize(vi_, plane);
    const int height = planeHeight(vi_, plane);
    const std::vector<uint8_t>& bytes = planeOf(data, plane);
    // Must come before the copy, which would read past the end of a vector that is too short. A
    // 4x4 YV12 frame needs exactly 16, 4 and 4 bytes; for a packed format, u and v must be empty.
    if (bytes.size() != static_cast<size_t>(rowSize) * static_cast<size_t>(height)) {
      env->ThrowError("MemoryClip: frame %d has %lu bytes of %s plane, wants %dx%d", n,
                      static_cast<unsigned long>(bytes.size()), planeName(plane), rowSize, height);
    }
    copyPlane(frame->GetWritePtr(plane), frame->GetPitch(plane), bytes.data(), rowSize, rowSize,
              height);
  }
  return frame;
}

bool MemoryClip::GetParity(int) {
  return false;
}

// The clip has no audio, so there are no samples to deliver.
void MemoryClip::GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) {}

PlaneData readPlanes(const PVideoFrame& frame, const VideoInfo& vi) {
  PlaneData d;
  const int planes[] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  for (int plane : planes) {
    // Packed formats have no chroma planes to ask the frame for.
    if (plane != PLANAR_Y && !vi.IsYV12()) continue;
    const int rowSize = frame->GetRowSize(plane);
    const int height = frame->GetHeight(plane);
    std::vector<uint8_t>& out = planeOf(d, plane);
    out.resize(static_cast<size_t>(rowSize) * static_cast<size_t>(height));
    copyPlane(out.data(), rowSize, frame->GetReadPtr(plane), frame->GetPitch(plane), rowSize,
              height);
  }
  return d;
}

}  // namespace vantrell::host
