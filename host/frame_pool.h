// The frame pool: the plane layout of each frame the host hands out, and
// frames given out again once their last handle is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/pixel_type.h"
#include "plugin/host_interface.h"

namespace vantrell::host {

// Extra bytes past the 16-byte-aligned row size of each plane, so that every
// frame's pitch is wider than its rows. The pitch is rounded up to the
// frame's alignment after adding them.
struct FramePadding {
  int luma = 32;
  int chroma = 16;
};

// The largest frame NewVideoFrame hands out, in bytes of all planes.
constexpr long long kMaxFrameBytes = 1LL << 30;

// Planes are 16-byte aligned (or `align`, when that is a larger power of
// two), pitches padded past the row size; 4:2:0 chroma planes are
// (width+1)/2 by (height+1)/2. A frame whose last handle is dropped is
// handed out again for the same geometry, with its old bytes. Safe to use
// from several threads. Errors throw AvisynthError "NewVideoFrame: ...".
class FramePool {
 public:
  FramePool();
  // A frame still held somewhere is left allocated rather than freed under
  // its holder.
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  PVideoFrame newFrame(const VideoInfo& vi, int align, FramePadding padding);
  // A frame holding a copy of src's planes: of src's geometry, or, for a
  // lent 4:2:0 frame, whose planes lie where their owner put them, of the
  // pool's own layout with `padding`.
  PVideoFrame copyOf(const VideoFrame& src, FramePadding padding);

  size_t allocated() const;
  size_t free() const;

 private:
  struct Entry;
  PVideoFrame take(const FrameGeometry& g, long long bytes);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace vantrell::host
