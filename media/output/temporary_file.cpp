/*
 * Decides from the path whether an output is written in place or as a new file. The constructor
 * walks the symbolic links one by one, then hands over to openInPlace for a device, a FIFO or a
 * link of /proc, and to openNewFile for a regular file or a free name. The caller writes through
 * fd_, closes it and calls commit, which links or renames the new file within the folder held by
 * dirFd_. Until then the members record what is open or named, and discard undoes exactly that,
 * from the destructor or a failing constructor.
 */
#include "media/output/temporary_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "media/common/media_error.h"

namespace vantrell::media {

namespace {

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can be opened as a
// folder.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A path that ends in a slash gives an empty name, which openNewFile refuses.
std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Device and inode together identify a file, so a hard link to the input under another name
// matches too.
bool sameFile(const struct stat& st, const FileIdentity& id) {
  return st.st_dev == id.device && st.st_ino == id.inode;
}

bool isIntact(const struct stat& st, const std::vector<FileIdentity>& intact) {
  for (const FileIdentity& id : intact) {
    if (sameFile(st, id)) return true;
  }
  return false;
}

// The descriptor of this process that a link of /proc stands for (its
// /proc/self/fd/N), or -1 for any other link there.
int ownDescriptor(const std::string& link) {
  struct stat folder;
  // stat resolves the folder's own links, so /dev/fd and /proc/PID/fd of this process match the
  // tables below by device and inode, however they are spelled.
  if (::stat(folderOf(link).c_str(), &folder) != 0) return -1;
  bool own = false;
  for (const char* table : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat st;
    if (::stat(table, &st) == 0 && st.st_dev == folder.st_dev && st.st_ino == folder.st_ino) {
      own = true;
    }
  }
  const std::string name = nameOf(link);
  // At most nine digits keep std::stoi within an int: 999999999 fits, while a longer number could
  // make it throw.
  if (!own || name.empty() || name.size() > 9 ||
      name.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(name);
}

// An empty result means failure, with the reason left in errno for the caller.
std::string linkTarget(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0) return "";
  // readlink cuts a long target without reporting it, so a full buffer counts as too long.
  if (static_cast<size_t>(n) == sizeof target) {
    errno = ENAMETOOLONG;
    return "";
  }
  const std::string text(target, static_cast<size_t>(n));
  if (text[0] == '/') return text;
  // A relative target starts from the link's own folder: "b" read from "/tmp/a" becomes "/tmp/b".
  const size_t slash = link.rfind('/');
  return slash == std::string::npos ? text : link.substr(0, slash + 1) + text;
}

}  // namespace

bool isOneOf(int fd, const std::vector<FileIdentity>& files) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && isIntact(st, files);
}

// Runs the real constructor and lets the destructor undo it, so probing a regular file or a free
// name briefly creates a temporary file in the folder.
void TemporaryFile::probe(const std::string& path, const std::vector<FileIdentity>& intact) {
  const TemporaryFile file(path, intact, true);
}

TemporaryFile::TemporaryFile(const std::string& path, const std::vector<FileIdentity>& intact,
                             bool probing)
    : path_(path), intact_(intact) {
  // No destructor runs for an object whose constructor throws, so whatever was opened by then is
  // released here.
  try {
    // The links are followed here, one at a time, to find the folder that
    // holds the file to replace.
    std::string at = path;
    for (int links = 0;; ++links) {
      struct stat st;
      if (::lstat(at.c_str(), &st) != 0) {
        // A missing name ends the walk normally: it is a free name, or the target of a dangling
        // link, and the file will be created there.
        if (errno != ENOENT) fail("cannot create", errno);
        break;
      }
      if (S_ISDIR(st.st_mode)) throw MediaError("cannot write '" + path + "': it is a folder");
      if (S_ISREG(st.st_mode)) break;
      if (!S_ISLNK(st.st_mode)) {
        openInPlace(-1, probing);
        return;
      }
      // `links` counts the links already followed, so 40 are followed and one more fails, which
      // also ends a cycle of links.
      if (links == kMaxLinks) fail("cannot create", ELOOP);
      const std::string folder = folderOf(at);
      struct statfs fs;
      if (::statfs(folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
        // A link of /proc names an open file, not a path: /dev/stdout is
        // standard output itself, whatever file it was redirected to.
        openInPlace(ownDescriptor(at), probing);
        return;
      }
      // As the system's protected_symlinks does for open(): a link that
      // another user left in a shared folder such as /tmp is not followed.
      struct stat dir;
      // The sticky bit together with write permission for others marks such a folder. Links owned
      // by the current user or by the folder's owner are still followed.
      if (::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH) &&
          st.st_uid != geteuid() && st.st_uid != dir.st_uid) {
        throw MediaError("cannot write '" + path + "': '" + at +
                         "' is another user's symbolic link in a shared folder, which is not "
                         "followed");
      }
      const std::string next = linkTarget(at);
      if (next.empty()) fail("cannot create", errno ? errno : ENOENT);
      at = next;
    }
    openNewFile(folderOf(at), nameOf(at));
  } catch (...) {
    discard();
    throw;
  }
}

void TemporaryFile::openInPlace(int ownDescriptor, bool probing) {
  inPlace_ = true;
  struct stat st;
  if (probing) {
    if (ownDescriptor >= 0) {
      const int flags = ::fcntl(ownDescriptor, F_GETFL);
      if (flags < 0) fail("cannot open", errno);
      // F_GETFL succeeds on a read-only descriptor, so the access mode is tested too; EBADF is
      // what a write to it would give.
      if ((flags & O_ACCMODE) == O_RDONLY) fail("cannot open", EBADF);
    } else if (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) {
      fail("cannot open", errno);
    }
    if (::stat(path_.c_str(), &st) != 0) fail("cannot open", errno);
  } else {
    // The duplicate lets fd_ be closed while the program's own descriptor stays open; both share
    // one file offset. A path is opened without O_CREAT or O_TRUNC, as it names something that
    // exists.
    fd_ = ownDescriptor >= 0 ? ::fcntl(ownDescriptor, F_DUPFD_CLOEXEC, 0)
                             : ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open", errno);
    if (::fstat(fd_, &st) != 0) fail("cannot open", errno);
  }
  if (S_ISDIR(st.st_mode)) throw MediaError("cannot write '" + path_ + "': it is a folder");
  if (isIntact(st, intact_)) throw MediaError("cannot write '" + path_ + "': it is the input file");
}

void TemporaryFile::openNewFile(const std::string& folder, const std::string& name) {
  if (name.empty() || name == "." || name == "..") {
    throw MediaError("cannot write '" + path_ + "': it is a folder");
  }
  name_ = name;
  // Held open to the end: whatever becomes of the folder's path, the file
  // is named in the folder checked here.
  dirFd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) fail("cannot create", errno);
  struct stat old;
  // The name itself is examined, not what a link there points to, because commit replaces the
  // name.
  const bool replaces = ::fstatat(dirFd_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (replaces && isIntact(old, intact_)) {
    throw MediaError("cannot write '" + path_ + "': it is the input file");
  }

  // O_EXCL is left out, since with O_TMPFILE it would forbid linking the file later. The umask
  // narrows 0666 as for an ordinary new file.
  fd_ = ::openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    // An unnamed file vanishes with its last descriptor. This second one keeps it alive after the
    // caller has closed or released fd_ and before commit links it.
    unnamed_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (unnamed_ < 0) fail("cannot create", errno);
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    // A file system without unnamed files: a hidden name, removed on failure.
    static std::atomic<unsigned> counter{0};
    // O_EXCL refuses a name that exists, and the next counter value is tried. For "out.y4m" in
    // process 812 the first name is ".out.y4m.812.0.tmp".
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      const std::string candidate =
          "." + name_ + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
      fd_ = ::openat(dirFd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        // Recorded only once the file is created, so discard cannot remove a file that belongs to
        // someone else.
        tempName_ = candidate;
      } else if (errno != EEXIST) {
        fail("cannot create", errno);
      }
    }
    if (fd_ < 0) {
      throw MediaError("cannot create '" + path_ + "': no free temporary name beside it");
    }
  } else {
    fail("cannot create", errno);
  }

  struct stat now;
  if (!replaces || !S_ISREG(old.st_mode) || ::fstat(fd_, &now) != 0) return;
  // Owner first: a change of owner clears the set-user-ID bits.
  if (geteuid() == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(fd_, old.st_uid, old.st_gid) != 0) {
    fail("cannot keep the owner of", errno);
  }
  // The mask 07777 covers the permission bits with set-ID and sticky, and leaves out the file
  // type.
  if ((now.st_mode & 07777) != (old.st_mode & 07777) && ::fchmod(fd_, old.st_mode & 07777) != 0) {
    fail("cannot keep the permissions of", errno);
  }
}

TemporaryFile::~TemporaryFile() {
  discard();
}

// Each member is reset once dealt with, so a second call does nothing. The unlink needs dirFd_,
// which is therefore closed last.
void TemporaryFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (unnamed_ >= 0) ::close(unnamed_);
  unnamed_ = -1;
  if (!tempName_.empty()) ::unlinkat(dirFd_, tempName_.c_str(), 0);
  tempName_.clear();
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

// Neither close nor discard touches the descriptor afterwards, but commit still works, as it does
// not use fd_.
int TemporaryFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int TemporaryFile::close() {
  if (fd_ < 0) return 0;
  // release comes first, so a close that reports an error is not tried again by discard on a
  // number that may by then belong to another file.
  return ::close(release()) == 0 ? 0 : errno;
}

// The name may have changed hands since openNewFile looked at it. A name that cannot be found
// passes.
void TemporaryFile::refuseIntact() const {
  struct stat st;
  if (::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isIntact(st, intact_)) {
    throw MediaError("cannot rename the output to '" + path_ +
                     "': that name now holds the input file, which is kept");
  }
}

int TemporaryFile::commit() {
  if (inPlace_) return 0;
  if (unnamed_ >= 0) {
    // Through /proc, or, where /proc is missing, by the descriptor itself
    // (which takes a privilege).
    const auto linkAs = [this](const std::string& name) {
      const std::string self = "/proc/self/fd/" + std::to_string(unnamed_);
      if (::linkat(AT_FDCWD, self.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
      const int err = errno;
      if (err != ENOENT) return err;
      return ::linkat(unnamed_, "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : err;
    };
    // A name no file has is taken at once; another file's, through a hidden
    // name renamed over it.
    int err = linkAs(name_);
    // Linking never replaces a file, so refuseIntact is not needed on this branch, and tempName_
    // stays empty, leaving discard nothing to unlink.
    if (err == 0) {
      ::close(unnamed_);
      unnamed_ = -1;
      return 0;
    }
    if (err != EEXIST) return err;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      const std::string candidate =
          "." + name_ + "." + std::to_string(getpid()) + ".c" + std::to_string(counter++) + ".tmp";
      err = linkAs(candidate);
      // From here discard removes the hidden name if refuseIntact throws or the rename fails.
      if (err == 0) tempName_ = candidate;
    }
    if (err != 0) return err;
    ::close(unnamed_);
    unnamed_ = -1;
  }
  refuseIntact();
  // Both names are in one folder, so the rename swaps the file in atomically and readers see
  // either the old file or the finished one.
  if (::renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str()) != 0) return errno;
  // The hidden name is gone; clearing it marks the output as committed for discard.
  tempName_.clear();
  return 0;
}

void TemporaryFile::fail(const std::string& what, int err) const {
  throw MediaError(what + " '" + path_ + "': " + std::strerror(err));
}

}  // namespace vantrell::media
