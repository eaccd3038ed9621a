// Lists of buffers for vectored reads and writes of a frame's planes, and
// the pipes they go through.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <vector>

#include "plugin/host_interface.h"

namespace vantrell::media {

// Appends the rows of the frame's Y, U and V planes, in that order, rows
// that touch merged into one buffer. `toFill`: the buffers are read into, so
// the frame must be writable.
void appendPlaneRows(std::vector<iovec>& rows, const PVideoFrame& frame, bool toFill);

// Moves past `done` bytes of iov[*first...], emptying and skipping buffers.
void advanceBuffers(std::vector<iovec>& iov, size_t* first, size_t done);

// Asks for the largest pipe buffer an unprivileged process may have when fd
// is a pipe: frames are megabytes, and through the default 64 KiB both ends
// would wake each other at every 64 KiB. Does nothing to other files.
void widenPipe(int fd);

}  // namespace vantrell::media
