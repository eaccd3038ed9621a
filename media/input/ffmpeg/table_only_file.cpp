/*
 * Answers a demuxer's reads from the descriptor or with zeros, as a sorted list of payloads
 * decides for the current position. The constructor sorts that list, and open() has to succeed
 * before the callbacks are of use, since it sets the descriptor and the size. read() and seek()
 * share one position, kept in the object and not in the descriptor. A read stops at the next
 * border between real bytes and zeros, so one call does not mix the two.
 */
#include "media/input/ffmpeg/table_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace vantrell::media {

TableOnlyFile::TableOnlyFile(const std::string& path, std::vector<Payload> payloads)
    : path_(path), payloads_(std::move(payloads)) {
  std::sort(payloads_.begin(), payloads_.end(),
            [](const Payload& a, const Payload& b) { return a.pos < b.pos; });
  // Samples that share bytes (never in a sound file) are read as they are.
  for (size_t i = 1; i < payloads_.size(); ++i) {
    if (payloads_[i].pos < payloads_[i - 1].end) {
      payloads_[i - 1].realEnd = payloads_[i - 1].end;
      payloads_[i].realEnd = payloads_[i].end;
    }
  }
}

TableOnlyFile::~TableOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool TableOnlyFile::open() {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  size_ = st.st_size;
  return true;
}

int TableOnlyFile::read(void* opaque, uint8_t* buf, int len) {
  auto& f = *static_cast<TableOnlyFile*>(opaque);
  if (f.pos_ >= f.size_) return AVERROR_EOF;
  // The first sample that ends past the position.
  const auto it = std::upper_bound(f.payloads_.begin(), f.payloads_.end(), f.pos_,
                                   [](int64_t at, const Payload& p) { return at < p.end; });
  int64_t limit = f.size_;
  bool zeros = false;
  if (it != f.payloads_.end()) {
    if (f.pos_ < it->pos) {
      limit = it->pos;
    } else if (f.pos_ < it->realEnd) {
      limit = it->realEnd;
    } else {
      limit = it->end;
      zeros = true;
    }
  }
  // In a file of 5000 bytes with one payload of pos 100, realEnd 164 and end 1000, a long read
  // gives 100 bytes at 0, 64 at 100 and 836 zeros at 164.
  const int n = static_cast<int>(std::min<int64_t>(len, std::min(limit, f.size_) - f.pos_));
  if (zeros) {
    std::memset(buf, 0, static_cast<size_t>(n));
  } else {
    const ssize_t got = ::pread(f.fd_, buf, static_cast<size_t>(n), f.pos_);
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    f.pos_ += got;
    return static_cast<int>(got);
  }
  f.pos_ += n;
  return n;
}

int64_t TableOnlyFile::seek(void* opaque, int64_t offset, int whence) {
  auto& f = *static_cast<TableOnlyFile*>(opaque);
  // AVSEEK_FORCE is a flag added to whence, masked off to leave the plain value. AVSEEK_SIZE only
  // asks for the size and leaves the position alone.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return f.size_;
    case SEEK_SET: f.pos_ = offset; break;
    case SEEK_CUR: f.pos_ += offset; break;
    case SEEK_END: f.pos_ = f.size_ + offset; break;
    default: return AVERROR(EINVAL);
  }
  return f.pos_;
}

}  // namespace vantrell::media
