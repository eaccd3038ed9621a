/*
 * Writes a stream header and then frames as lists of memory pieces, which writeAll sends with
 * writev. The constructors set fd_, either borrowed from a TemporaryFile in temp_ or from the
 * caller, and each write checks the clip and fd_ before rebuilding iov_. headerDone_ makes the
 * header go out once, ahead of the first frame unless it was sent or skipped earlier. finish ends
 * the stream and, for a temporary file, closes and commits it.
 */
#include "media/output/y4m_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "host/pixel_type.h"
#include "media/common/io_vectors.h"
#include "media/common/media_error.h"

namespace vantrell::media {

std::string y4mHeader(const VideoInfo& vi, const SourceDescription& source) {
  unsigned num = vi.fps_numerator, den = vi.fps_denominator;
  // A rate with a zero in it is replaced by 25:1 as a whole, so the header does not carry a zero
  // denominator.
  if (num == 0 || den == 0) num = 25, den = 1;
  char interlace = 'p';
  if (vi.IsTFF()) {
    interlace = 't';
  } else if (vi.IsBFF()) {
    interlace = 'b';
  } else if (source.fieldOrder == FieldOrder::kUnknown) {
    interlace = '?';
  }
  // One usable half is not enough: 16:0 is written as A0:0.
  const bool aspectKnown = source.aspectNumerator > 0 && source.aspectDenominator > 0;
  char buf[200];
  std::snprintf(buf, sizeof buf, "YUV4MPEG2 W%d H%d F%u:%u I%c A%d:%d C%s%s\n", vi.width, vi.height,
                num, den, interlace, aspectKnown ? source.aspectNumerator : 0,
                aspectKnown ? source.aspectDenominator : 0, source.chromaSiting,
                source.fullRange ? " XCOLORRANGE=FULL" : "");
  return buf;
}

Y4mWriter::Y4mWriter(const std::string& path, const SourceDescription& source,
                     const std::vector<FileIdentity>& intact)
    : name_("'" + path + "'"), source_(source) {
  if (path == "-") {
    name_ = "standard output";
    // temp_ stays empty here, so finish neither closes nor renames standard output.
    writeDescriptor(STDOUT_FILENO, intact);
    return;
  }
  temp_.emplace(path, intact);
  fd_ = temp_->fd();
  if (temp_->inPlace()) widenPipe(fd_);
}

Y4mWriter::Y4mWriter(int fd, const std::string& name, const SourceDescription& source,
                     const std::vector<FileIdentity>& intact)
    : name_(name), source_(source) {
  writeDescriptor(fd, intact);
}

void Y4mWriter::writeDescriptor(int fd, const std::vector<FileIdentity>& intact) {
  // F_GETFL serves as a test that the descriptor is open, before isOneOf, which reports a failed
  // fstat merely as no match.
  if (::fcntl(fd, F_GETFL) < 0) fail("cannot write", errno);
  if (isOneOf(fd, intact)) throw MediaError("cannot write " + name_ + ": it is the input file");
  fd_ = fd;
  widenPipe(fd_);
}

Y4mWriter::~Y4mWriter() = default;

void Y4mWriter::checkWritable(const VideoInfo& vi) const {
  if (!vi.IsYV12()) {
    throw MediaError("YUV4MPEG2 output needs a YV12 or I420 clip; this clip is " +
                     host::pixelTypeName(vi));
  }
  if (fd_ < 0) throw MediaError("cannot write " + name_ + ": the output is closed");
}

void Y4mWriter::queueHeader(const VideoInfo& vi) {
  header_ = y4mHeader(vi, source_);
  // iov_ points into header_, so the string must stay unchanged until writeAll returns; a local
  // string would be gone by then.
  iov_.push_back({header_.data(), header_.size()});
  headerDone_ = true;
}

void Y4mWriter::writeStreamHeader(const VideoInfo& vi) {
  checkWritable(vi);
  iov_.clear();
  queueHeader(vi);
  writeAll();
}

void Y4mWriter::writeFrame(const PVideoFrame& frame, const VideoInfo& vi) {
  checkWritable(vi);
  static char kFrame[] = "FRAME\n";
  iov_.clear();
  if (!headerDone_) queueHeader(vi);
  // The terminating null is left out, so six bytes are sent.
  iov_.push_back({kFrame, sizeof kFrame - 1});
  appendPlaneRows(iov_, frame, false);
  writeAll();
}

void Y4mWriter::finish() {
  // Cleared first, so later writes are refused even if closing or renaming throws.
  fd_ = -1;
  if (!temp_) return;
  // Closing can report a delayed write error, so it comes before the file gets its real name.
  if (const int err = temp_->close()) fail("cannot write", err);
  if (const int err = temp_->commit()) fail("cannot rename the output to", err);
}

// Gathers the planes' rows straight from the frame: no staging copy, one
// call for a frame whose rows touch, and as many as IOV_MAX allows otherwise.
void Y4mWriter::writeAll() {
  size_t first = 0;
  while (first < iov_.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov_.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd_, &iov_[first], count);
    if (n < 0) {
      // Interrupted before anything was written, so the same pieces are sent again.
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped. 2161
    // pieces with an IOV_MAX of 1024 need at least three calls.
    advanceBuffers(iov_, &first, static_cast<size_t>(n));
  }
}

void Y4mWriter::fail(const std::string& what, int err) const {
  throw MediaError(what + " " + name_ + ": " + std::strerror(err));
}

}  // namespace vantrell::media
