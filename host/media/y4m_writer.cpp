#include "host/media/y4m_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/media/source_clip.h"

namespace vantrell::media {

std::string y4mHeader(const VideoInfo& vi, bool fullRange, const std::string& chromaSiting) {
  unsigned num = vi.fps_numerator, den = vi.fps_denominator;
  if (num == 0 || den == 0) num = 25, den = 1;
  char buf[160];
  std::snprintf(buf, sizeof buf, "YUV4MPEG2 W%d H%d F%u:%u Ip A1:1 C%s%s\n", vi.width, vi.height,
                num, den, chromaSiting.c_str(), fullRange ? " XCOLORRANGE=FULL" : "");
  return buf;
}

int openTemporaryBeside(const std::string& path, std::string* tempPath) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = dir + "." + base + "." + std::to_string(getpid()) + "." +
                                  std::to_string(counter++) + ".tmp";
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *tempPath = candidate;
      return fd;
    }
    if (errno != EEXIST) {
      throw MediaError("cannot create '" + path + "': " + std::strerror(errno));
    }
  }
  throw MediaError("cannot create '" + path + "': no free temporary name beside it");
}

Y4mWriter::Y4mWriter(const std::string& path, bool fullRange, const std::string& chromaSiting)
    : path_(path), fullRange_(fullRange), chromaSiting_(chromaSiting) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) throw MediaError("cannot write '" + path + "': it is a folder");
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open", errno);
    ownsFd_ = true;
    return;
  }
  fd_ = openTemporaryBeside(path, &tempPath_);
  ownsFd_ = true;
}

Y4mWriter::~Y4mWriter() {
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

void Y4mWriter::writeFrame(const PVideoFrame& frame, const VideoInfo& vi) {
  if (!vi.IsYV12()) {
    throw MediaError("YUV4MPEG2 output needs a YV12 or I420 clip; this clip is " +
                     pixelTypeName(vi));
  }
  if (fd_ < 0) throw MediaError("cannot write '" + path_ + "': the output is closed");
  static const char kFrame[] = "FRAME\n";
  buffer_.clear();
  if (!headerDone_) {
    const std::string header = y4mHeader(vi, fullRange_, chromaSiting_);
    buffer_.insert(buffer_.end(), header.begin(), header.end());
    headerDone_ = true;
  }
  buffer_.insert(buffer_.end(), kFrame, kFrame + sizeof kFrame - 1);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const uint8_t* row = frame->GetReadPtr(plane);
    const int rowSize = frame->GetRowSize(plane);
    const int pitch = frame->GetPitch(plane);
    for (int y = frame->GetHeight(plane); y > 0; --y, row += pitch) {
      buffer_.insert(buffer_.end(), row, row + rowSize);
    }
  }
  writeAll(buffer_.data(), buffer_.size());
}

void Y4mWriter::finish() {
  if (!ownsFd_) {
    fd_ = -1;
    return;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("cannot write", errno);
  if (!tempPath_.empty()) {
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) fail("cannot rename the output to", errno);
    tempPath_.clear();
  }
}

void Y4mWriter::writeAll(const uint8_t* data, size_t size) {
  while (size > 0) {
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
