/*
 * Writes 4:2:0 frames as a YUV4MPEG2 stream to a descriptor that the constructor picks: standard
 * output, an existing special file, or a temporary file. Each frame is packed into one reused
 * buffer, preceded by the stream header if that has not gone out yet, and written by a loop that
 * ends only when all bytes are taken or an error throws. finish() must come last, because only it
 * gives a temporary file its real name.
 */
#include "host/media/y4m_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/media/media_error.h"
#include "host/pixel_type.h"
#include "host/plane_copy.h"

namespace vantrell::media {

std::string y4mHeader(const VideoInfo& vi, bool fullRange, const std::string& chromaSiting) {
  unsigned num = vi.fps_numerator, den = vi.fps_denominator;
  // A rate with a zero on either side, such as 0/0, becomes 25:1.
  if (num == 0 || den == 0) num = 25, den = 1;
  char buf[160];
  std::snprintf(buf, sizeof buf, "YUV4MPEG2 W%d H%d F%u:%u Ip A1:1 C%s%s\n", vi.width, vi.height,
                num, den, chromaSiting.c_str(), fullRange ? " XCOLORRANGE=FULL" : "");
  return buf;
}

Y4mWriter::Y4mWriter(const std::string& path, bool fullRange, const std::string& chromaSiting)
    : path_(path), fullRange_(fullRange), chromaSiting_(chromaSiting) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  struct stat st;
  // A path that does not exist fails stat() and, like a regular file, goes on to the temporary
  // file below.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) throw MediaError("cannot write '" + path + "': it is a folder");
    // No O_CREAT or O_TRUNC: the target is already there and is not a regular file.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open", errno);
    ownsFd_ = true;
    return;
  }
  temp_.emplace(path);
  fd_ = temp_->fd();
  ownsFd_ = true;
}

Y4mWriter::~Y4mWriter() {
  // A temporary file closes itself.
  if (ownsFd_ && !temp_ && fd_ >= 0) ::close(fd_);
}

void Y4mWriter::checkWritable(const VideoInfo& vi) const {
  if (!vi.IsYV12()) {
    throw MediaError("YUV4MPEG2 output needs a YV12 or I420 clip; this clip is " +
                     host::pixelTypeName(vi));
  }
  if (fd_ < 0) throw MediaError("cannot write '" + path_ + "': the output is closed");
}

// Sets headerDone_, so a later writeFrame() sends no second header.
void Y4mWriter::writeStreamHeader(const VideoInfo& vi) {
  checkWritable(vi);
  const std::string header = y4mHeader(vi, fullRange_, chromaSiting_);
  writeAll(reinterpret_cast<const uint8_t*>(header.data()), header.size());
  headerDone_ = true;
}

void Y4mWriter::writeFrame(const PVideoFrame& frame, const VideoInfo& vi) {
  checkWritable(vi);
  static const char kFrame[] = "FRAME\n";
  buffer_.clear();
  if (!headerDone_) {
    const std::string header = y4mHeader(vi, fullRange_, chromaSiting_);
    buffer_.insert(buffer_.end(), header.begin(), header.end());
    headerDone_ = true;
  }
  // The - 1 leaves out the string's closing NUL, so six bytes are added.
  buffer_.insert(buffer_.end(), kFrame, kFrame + sizeof kFrame - 1);
  // Planes go out as Y, U, V whichever of YV12 or I420 the clip is. Rows are packed without their
  // pitch padding: a 640x480 frame adds 307200 + 76800 + 76800 bytes.
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const int rowSize = frame->GetRowSize(plane);
    const int height = frame->GetHeight(plane);
    const size_t at = buffer_.size();
    buffer_.resize(at + static_cast<size_t>(rowSize) * static_cast<size_t>(height));
    host::copyPlane(buffer_.data() + at, rowSize, frame->GetReadPtr(plane), frame->GetPitch(plane),
                    rowSize, height);
  }
  writeAll(buffer_.data(), buffer_.size());
}

void Y4mWriter::finish() {
  if (!ownsFd_) {
    // Standard output stays open, but checkWritable() now refuses further frames.
    fd_ = -1;
    return;
  }
  const int fd = fd_;
  // Cleared before closing, so that if fail() throws, the destructor does not close the same
  // descriptor again.
  fd_ = -1;
  if (!temp_) {
    if (::close(fd) != 0) fail("cannot write", errno);
    return;
  }
  // Closing comes before the rename, so an error reported only at close keeps the incomplete file
  // from taking the real name.
  if (const int err = temp_->close()) fail("cannot write", err);
  if (const int err = temp_->commit()) fail("cannot rename the output to", err);
}

void Y4mWriter::writeAll(const uint8_t* data, size_t size) {
  while (size > 0) {
    // write() may take fewer bytes than asked, as pipes often do; the loop then goes on from the
    // first byte not taken.
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Y4mWriter::fail(const std::string& what, int err) const {
  if (path_ == "-") throw MediaError(what + " standard output: " + std::strerror(err));
  throw MediaError(what + " '" + path_ + "': " + std::strerror(err));
}

}  // namespace vantrell::media
