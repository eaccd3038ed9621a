// A new file written under a temporary name in its own folder that takes its
// real name only when committed, so that a run that fails leaves no
// complete-looking file behind.
#pragma once

#include <string>

namespace vantrell::media {

class TemporaryFile {
 public:
  // Opens a new file beside `path` under a unique temporary name, with the
  // permissions a new file at `path` would get. Throws MediaError.
  explicit TemporaryFile(const std::string& path);
  // Closes the file if it is still open and removes it unless committed.
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release();
  // Closes the descriptor; 0, or the errno of the failure.
  int close();
  // Gives the closed file its real name; 0, or the errno of the failure.
  int commit();

 private:
  std::string path_;
  std::string tempPath_;  // empty once committed
  int fd_ = -1;
};

}  // namespace vantrell::media
