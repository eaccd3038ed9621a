/*
 * Creates a hidden file beside the target, lends out its descriptor for writing and renames it
 * over the target at the end. The caller writes, then calls close and after it commit. tempPath_
 * stays set until the rename works, and that is what makes the destructor unlink an abandoned
 * file.
 */
#include "media/temporary_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "media/media_error.h"

namespace vantrell::media {

TemporaryFile::TemporaryFile(const std::string& path) : path_(path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = dir + "." + base + "." + std::to_string(getpid()) + "." +
                                  std::to_string(counter++) + ".tmp";
    // O_EXCL makes a name already in use fail with EEXIST, which moves on to the next counter
    // value; another error ends the search.
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      tempPath_ = candidate;
      return;
    }
    if (errno != EEXIST) {
      throw MediaError("cannot create '" + path + "': " + std::strerror(errno));
    }
  }
  throw MediaError("cannot create '" + path + "': no free temporary name beside it");
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

int TemporaryFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int TemporaryFile::close() {
  if (fd_ < 0) return 0;
  return ::close(release()) == 0 ? 0 : errno;
}

int TemporaryFile::commit() {
  if (std::rename(tempPath_.c_str(), path_.c_str()) != 0) return errno;
  tempPath_.clear();
  return 0;
}

}  // namespace vantrell::media
