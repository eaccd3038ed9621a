/*
 * Prepares scatter/gather lists over a frame's planes, keeps them in step with partial transfers,
 * and enlarges pipes so that each call can move more.
 */
#include "media/common/io_vectors.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

namespace vantrell::media {

void appendPlaneRows(std::vector<iovec>& rows, const PVideoFrame& frame, bool toFill) {
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    // iovec holds a pointer to non-const bytes for both directions.
    auto* row = toFill ? frame->GetWritePtr(plane) : const_cast<uint8_t*>(frame->GetReadPtr(plane));
    const size_t rowSize = static_cast<size_t>(frame->GetRowSize(plane));
    const ptrdiff_t pitch = frame->GetPitch(plane);
    for (int y = frame->GetHeight(plane); y > 0; --y, row += pitch) {
      // A row that starts where the last entry ends extends it, so a plane without padding becomes
      // one entry.
      if (!rows.empty() &&
          static_cast<uint8_t*>(rows.back().iov_base) + rows.back().iov_len == row) {
        rows.back().iov_len += rowSize;
      } else {
        rows.push_back({row, rowSize});
      }
    }
  }
}

void advanceBuffers(std::vector<iovec>& iov, size_t* first, size_t done) {
  // With entries of 100 and 50 bytes, done = 120 finishes the first and leaves 30 in the second.
  // Empty entries are passed over even when done is 0.
  while (*first < iov.size() && (done > 0 || iov[*first].iov_len == 0)) {
    const size_t take = std::min(done, iov[*first].iov_len);
    iov[*first].iov_base = static_cast<uint8_t*>(iov[*first].iov_base) + take;
    iov[*first].iov_len -= take;
    done -= take;
    if (iov[*first].iov_len == 0) ++*first;
  }
}

void widenPipe(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // A smaller pipe only costs speed, so a refusal is no error.
  for (int size = 1 << 20; size > (64 << 10); size /= 2) {
    if (::fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
  }
}

}  // namespace vantrell::media
