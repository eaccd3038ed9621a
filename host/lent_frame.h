// Frames over planes that another owner lends, such as a decoder's picture:
// no copy, and the owner gets its planes back when the last handle goes.
#pragma once

#include <cstdint>

#include "plugin/host_interface.h"

namespace vantrell::host {

// Y, U and V planes of another owner.
struct LentPlanes {
  const uint8_t* data[3] = {nullptr, nullptr, nullptr};
  int pitch[3] = {0, 0, 0};
  // The owner lets the frame change them in place; if not, MakeWritable
  // copies the frame first.
  bool writable = false;
};

// A frame of the 4:2:0 clip `vi` over the planes, or an empty handle, with
// the planes still the caller's, where they are laid out as no frame of this
// host is: U and V of different pitches, a pitch short of its row, a plane
// or a pitch not FRAME_ALIGN-aligned, more than INT_MAX bytes in all. Otherwise the frame holds
// them until its last handle goes, then `giveBack(owner)` runs, on that thread. Throws
// std::bad_alloc, with the planes still the caller's.
PVideoFrame lendFrame(const VideoInfo& vi, const LentPlanes& planes,
                      VideoFrameBuffer::GiveBackFunc giveBack, void* owner);

}  // namespace vantrell::host
