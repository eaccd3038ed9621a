// Where an output goes. A regular file, or a name not taken yet, is written
// as a new file in the folder of its final name that takes the name only
// when committed, so that a run that fails leaves no complete-looking file
// behind; where the file system can, the new file has no name at all until
// then, and a killed run leaves nothing. Anything else (a device, a FIFO,
// one of the program's own descriptors as /dev/stdout names them) is written
// in place.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantrell::media {

// A file as the system knows it, whatever its names.
struct FileIdentity {
  dev_t device;
  ino_t inode;
};

// True when the file open at `fd` is one of `files`.
bool isOneOf(int fd, const std::vector<FileIdentity>& files);

class TemporaryFile {
 public:
  // Opens the output for `path`. Symbolic links are followed, so the folder
  // is the final target's. A file that replaces another keeps its mode and,
  // for root, its owner and group; a new one gets the permissions a new file
  // at `path` would get. The files of `intact` (the program's input) are
  // never written or replaced: checked here, and again at commit in the
  // folder opened here. Throws MediaError.
  explicit TemporaryFile(const std::string& path, const std::vector<FileIdentity>& intact = {})
      : TemporaryFile(path, intact, false) {}
  // Throws the MediaError the constructor would, leaving nothing behind; a
  // FIFO or a device is not opened (a FIFO would block, and its reader see
  // the end of the stream), its write permission is checked instead.
  static void probe(const std::string& path, const std::vector<FileIdentity>& intact = {});
  // Closes the file if it is still open and removes it unless committed.
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  // True when the output is written where it is, with nothing to rename.
  bool inPlace() const { return inPlace_; }
  // Hands the descriptor over to the caller, who closes it.
  int release();
  // Closes the descriptor; 0, or the errno of the failure.
  int close();
  // Gives the written file its real name, replacing what had it (nothing to
  // do in place); 0, or the errno of the failure. Throws MediaError when the
  // name has come to be one of the intact files.
  int commit();

 private:
  TemporaryFile(const std::string& path, const std::vector<FileIdentity>& intact, bool probing);
  void openInPlace(int ownDescriptor, bool probing);
  void openNewFile(const std::string& folder, const std::string& name);
  // Throws MediaError when the name in the folder is one of the intact files.
  void refuseIntact() const;
  // Closes what is open and removes a named temporary file.
  void discard();
  [[noreturn]] void fail(const std::string& what, int err) const;

  std::string path_;
  std::vector<FileIdentity> intact_;
  bool inPlace_ = false;
  int fd_ = -1;
  int dirFd_ = -1;
  std::string name_;      // the final name in dirFd_
  std::string tempName_;  // a named temporary file in dirFd_; empty once committed
  int unnamed_ = -1;      // keeps a file without a name until commit links it
};

}  // namespace vantrell::media
