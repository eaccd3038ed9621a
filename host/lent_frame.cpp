/*
 * Wraps planes owned by someone else in a frame without copying them. lendFrame checks the layout,
 * expresses the planes as offsets from the Y plane and allocates one LentFrame that holds buffer,
 * frame and callback together. The buffer's release calls LentFrame::release, which ends that
 * object and returns the planes.
 */
#include "host/lent_frame.h"

#include <climits>
#include <cstddef>

namespace vantrell::host {
namespace {

// Lives from the lending to the last handle's release, which frees it.
struct LentFrame {
  LentFrame(uint8_t* base, int size, bool writable, const FrameGeometry& g,
            VideoFrameBuffer::GiveBackFunc give, void* lender)
      : buffer(base, size, writable, &LentFrame::release, this),
        frame(&buffer, g),
        giveBack(give),
        owner(lender) {}

  static void release(void* self) {
    auto* lent = static_cast<LentFrame*>(self);
    // Both fields are copied out because the delete destroys them; the owner hears last, when the
    // frame objects over its planes are gone.
    const VideoFrameBuffer::GiveBackFunc give = lent->giveBack;
    void* owner = lent->owner;
    delete lent;
    give(owner);
  }

  // The frame refers to the buffer, so the buffer is declared first and destroyed last.
  VideoFrameBuffer buffer;
  VideoFrame frame;
  VideoFrameBuffer::GiveBackFunc giveBack;
  void* owner;
};

bool aligned(uintptr_t value) {
  return value % FRAME_ALIGN == 0;
}

}  // namespace

PVideoFrame lendFrame(const VideoInfo& vi, const LentPlanes& planes,
                      VideoFrameBuffer::GiveBackFunc giveBack, void* owner) {
  if (!vi.IsYV12() || vi.width <= 0 || vi.height <= 0) return {};
  const int rowSize[3] = {vi.width, (vi.width + 1) / 2, (vi.width + 1) / 2};
  const int height[3] = {vi.height, (vi.height + 1) / 2, (vi.height + 1) / 2};
  // The frame geometry has a single pitch for both chroma planes.
  if (planes.pitch[1] != planes.pitch[2]) return {};
  // Addresses as integers: the planes may lie in separate allocations.
  const uintptr_t base = reinterpret_cast<uintptr_t>(planes.data[0]);
  ptrdiff_t offset[3];
  long long bytes = 0;
  for (int i = 0; i < 3; ++i) {
    const int pitch = planes.pitch[i];
    const uintptr_t at = reinterpret_cast<uintptr_t>(planes.data[i]);
    if (!planes.data[i] || pitch < rowSize[i] || !aligned(at) || !aligned(pitch)) return {};
    // A plane below Y in memory gets a negative offset, as the unsigned difference wraps and the
    // cast restores its sign.
    offset[i] = static_cast<ptrdiff_t>(at - base);
    // The last row counts without its padding: a 4x4 picture with pitches of 16 has 16 * 3 + 4 =
    // 52 luma bytes.
    bytes += static_cast<long long>(pitch) * (height[i] - 1) + rowSize[i];
  }
  if (bytes > INT_MAX) return {};

  FrameGeometry g;
  g.offset = offset[0];
  g.pitch = planes.pitch[0];
  g.row_size = rowSize[0];
  g.height = height[0];
  g.offsetU = offset[1];
  g.offsetV = offset[2];
  g.pitchUV = planes.pitch[1];
  g.row_sizeUV = rowSize[1];
  g.heightUV = height[1];
  auto* lent = new LentFrame(const_cast<uint8_t*>(planes.data[0]), static_cast<int>(bytes),
                             planes.writable, g, giveBack, owner);
  return PVideoFrame(&lent->frame);
}

}  // namespace vantrell::host
