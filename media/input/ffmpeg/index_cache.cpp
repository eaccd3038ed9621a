#include "media/input/ffmpeg/index_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "media/input/ffmpeg/index_segments.h"

namespace vantrell::media {

using Key = KeptIndex::Key;

namespace {

constexpr unsigned char kMagic[8] = {'V', 'T', 'R', 'L', 'I', 'N', 'D', 'X'};
constexpr uint32_t kVersion = 10;
constexpr size_t kHeaderBytes = 77;
constexpr size_t kFrameBytes = 33;
constexpr size_t kChecksumBytes = 8;
constexpr size_t kChunkBytes = 16 * 1024;
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

std::string entryName(const Key& key) {
  char name[64];
  std::snprintf(name, sizeof name, "%016llx-%016llx-%08x.index",
                static_cast<unsigned long long>(key.device),
                static_cast<unsigned long long>(key.inode), static_cast<uint32_t>(key.stream));
  return name;
}

void putLE(unsigned char* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t getLE(const unsigned char* in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

uint64_t fnv1a(uint64_t hash, const unsigned char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * kFnvPrime;
  return hash;
}

void encodeHeader(const Key& key, const FrameIndex& index, unsigned char* out) {
  const bool trusted = index.timestampsTrusted;
  const uint64_t count = index.frames.size();
  std::memcpy(out, kMagic, sizeof kMagic);
  putLE(out + 8, kVersion, 4);
  putLE(out + 12, key.device, 8);
  putLE(out + 20, key.inode, 8);
  putLE(out + 28, key.size, 8);
  putLE(out + 36, static_cast<uint64_t>(key.seconds), 8);
  putLE(out + 44, key.nanoseconds, 4);
  putLE(out + 48, static_cast<uint64_t>(key.changeSeconds), 8);
  putLE(out + 56, key.changeNanoseconds, 4);
  putLE(out + 60, static_cast<uint32_t>(key.stream), 4);
  out[64] = trusted ? 1 : 0;
  putLE(out + 65, count, 8);
  putLE(out + 73, static_cast<uint32_t>(index.digestThreads), 4);
}

Key keyIn(const unsigned char* header) {
  Key key;
  key.device = getLE(header + 12, 8);
  key.inode = getLE(header + 20, 8);
  key.size = getLE(header + 28, 8);
  key.seconds = static_cast<int64_t>(getLE(header + 36, 8));
  key.nanoseconds = static_cast<uint32_t>(getLE(header + 44, 4));
  key.changeSeconds = static_cast<int64_t>(getLE(header + 48, 8));
  key.changeNanoseconds = static_cast<uint32_t>(getLE(header + 56, 4));
  key.stream = static_cast<int32_t>(static_cast<uint32_t>(getLE(header + 60, 4)));
  return key;
}

constexpr uint8_t kSeekable = 1, kDamaged = 2, kDigested = 4, kSegmentStart = 8,
                  kSegmentCounted = 16;
// Bits 5 and 6 hold the frame's CutShort.
constexpr int kCutShortShift = 5;

// `segment` is the segment the frame starts, or null.
void encodeFrame(const IndexedFrame& frame, const IndexSegment* segment, unsigned char* out) {
  putLE(out, static_cast<uint64_t>(frame.pts), 8);
  putLE(out + 8, static_cast<uint64_t>(frame.dts), 8);
  putLE(out + 16, static_cast<uint64_t>(frame.pos), 8);
  out[24] = static_cast<uint8_t>((frame.seekable ? kSeekable : 0) | (frame.damaged ? kDamaged : 0) |
                                 (frame.digested ? kDigested : 0) | (segment ? kSegmentStart : 0) |
                                 (segment && segment->counted ? kSegmentCounted : 0) |
                                 (static_cast<int>(frame.cutShort) << kCutShortShift));
  putLE(out + 25, frame.digested ? frame.digest : 0, 8);
}

// Each segment starts at the first of its packets in the file, after the
// segment before it; false where they do not.
bool placeSegments(FrameIndex* index) {
  for (size_t s = 0; s < index->segments.size(); ++s) {
    const size_t end = static_cast<size_t>(segmentEnd(*index, s));
    int64_t start = INT64_MAX;
    for (size_t i = static_cast<size_t>(index->segments[s].first); i < end; ++i) {
      start = std::min(start, index->frames[i].pos);
    }
    if (start < 0 || (s > 0 && start <= index->segments[s - 1].start)) return false;
    index->segments[s].start = start;
  }
  return true;
}

// A line on standard error in one write, so that lines of other threads or
// processes do not cut into it.
void say(const std::string& message) {
  const std::string line = "vantrell: " + message + "\n";
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;
}

// Once per process: a folder that cannot be written stays so for the run.
void warnUnwritable(const std::string& folder, int err) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  say("cannot keep the frame index in '" + folder + "': " + std::strerror(err) +
      "; indexing again next time");
}

// The absolute path in the environment variable `name`, without trailing
// slashes; nullopt when it is unset or not absolute.
std::optional<std::string> absoluteFolder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  std::string folder = value;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

// Creates `folder` and any missing parents, private to the user; 0 or errno.
int makeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos || slash == 0) return ENOENT;
  if (const int err = makeFolder(folder.substr(0, slash))) return err;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

// Writes an entry in chunks, summing it as it goes.
class EntryWriter {
 public:
  explicit EntryWriter(int fd) : fd_(fd) {}

  void put(const unsigned char* data, size_t size) {
    hash_ = fnv1a(hash_, data, size);
    while (size > 0) {
      const size_t n = std::min(size, kChunkBytes - used_);
      std::memcpy(buffer_ + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
      if (used_ == kChunkBytes) flush();
    }
  }

  // Appends the checksum and writes what is left; 0, or the errno of the
  // first failure.
  int finish() {
    unsigned char sum[kChecksumBytes];
    putLE(sum, hash_, sizeof sum);
    put(sum, sizeof sum);
    flush();
    return error_;
  }

 private:
  void flush() {
    size_t done = 0;
    while (error_ == 0 && done < used_) {
      const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0) {
        error_ = EIO;
      } else if (errno != EINTR) {
        error_ = errno;
      }
    }
    used_ = 0;
  }

  int fd_;
  int error_ = 0;
  uint64_t hash_ = kFnvBasis;
  size_t used_ = 0;
  unsigned char buffer_[kChunkBytes];
};

// Reads an entry in chunks, summing it as it goes.
class EntryReader {
 public:
  explicit EntryReader(int fd) : fd_(fd) {}

  // False when the file ends first or a read fails (see error()).
  bool take(unsigned char* out, size_t size) {
    while (size > 0) {
      if (next_ == filled_ && !refill()) return false;
      const size_t n = std::min(size, filled_ - next_);
      std::memcpy(out, buffer_ + next_, n);
      hash_ = fnv1a(hash_, out, n);
      next_ += n;
      out += n;
      size -= n;
    }
    return true;
  }

  uint64_t hash() const { return hash_; }
  int error() const { return error_; }

 private:
  bool refill() {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_, kChunkBytes);
      if (n >= 0) {
        next_ = 0;
        filled_ = static_cast<size_t>(n);
        return n > 0;
      }
      if (errno != EINTR) {
        error_ = errno;
        return false;
      }
    }
  }

  int fd_;
  int error_ = 0;
  uint64_t hash_ = kFnvBasis;
  size_t next_ = 0;
  size_t filled_ = 0;
  unsigned char buffer_[kChunkBytes];
};

enum class Verdict { kKept, kStale, kDamaged, kUnreadable };

// Reads the entry open at `fd`, `fileSize` bytes long, into `index` if it is
// whole and made for `key`. An entry of another key or format version is
// stale, not damaged: it is a sound entry of another file or release.
Verdict readEntry(int fd, uint64_t fileSize, const Key& key, FrameIndex* index, int* err) {
  EntryReader reader(fd);
  const auto failed = [&] {
    *err = reader.error();
    return *err != 0 ? Verdict::kUnreadable : Verdict::kDamaged;
  };
  unsigned char header[kHeaderBytes];
  if (fileSize < kHeaderBytes + kChecksumBytes) return Verdict::kDamaged;
  if (!reader.take(header, sizeof header)) return failed();
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return Verdict::kDamaged;
  if (getLE(header + 8, 4) != kVersion) return Verdict::kStale;
  // The count must be what the size allows, so that no damaged count makes
  // the frames take more memory than the file could fill.
  const uint64_t frameBytes = fileSize - kHeaderBytes - kChecksumBytes;
  const uint64_t count = getLE(header + 65, 8);
  if (header[64] > 1 || frameBytes % kFrameBytes != 0 || count != frameBytes / kFrameBytes) {
    return Verdict::kDamaged;
  }
  if (!(keyIn(header) == key)) return Verdict::kStale;

  index->stream = key.stream;
  index->timestampsTrusted = header[64] == 1;
  index->digestThreads = static_cast<int>(getLE(header + 73, 4) & 0x7fffffff);
  index->frames.clear();
  index->frames.reserve(static_cast<size_t>(count));
  index->segments.clear();
  bool cutSeen = false;
  for (uint64_t i = 0; i < count; ++i) {
    unsigned char in[kFrameBytes];
    if (!reader.take(in, sizeof in)) return failed();
    const uint8_t flags = in[24];
    if (flags > 127 || ((flags & kSegmentCounted) && !(flags & kSegmentStart))) {
      return Verdict::kDamaged;
    }
    // One frame at most is cut short, and the video ends before a packet
    // cut short only at its last frame.
    const auto cut = static_cast<CutShort>(flags >> kCutShortShift);
    if (cut != CutShort::kNo && (cutSeen || (cut != CutShort::kFrame && i + 1 != count))) {
      return Verdict::kDamaged;
    }
    cutSeen = cutSeen || cut != CutShort::kNo;
    IndexedFrame frame;
    frame.pts = static_cast<int64_t>(getLE(in, 8));
    frame.dts = static_cast<int64_t>(getLE(in + 8, 8));
    frame.pos = static_cast<int64_t>(getLE(in + 16, 8));
    frame.seekable = (flags & kSeekable) != 0;
    frame.damaged = (flags & kDamaged) != 0;
    frame.digested = (flags & kDigested) != 0;
    frame.digest = getLE(in + 25, 8);
    frame.cutShort = cut;
    if (!frame.digested && frame.digest != 0) return Verdict::kDamaged;
    if (flags & kSegmentStart) {
      // Segments belong to an index whose timestamps are not trusted, and
      // the first starts at its first frame.
      if (index->timestampsTrusted || (i > 0 && index->segments.empty())) {
        return Verdict::kDamaged;
      }
      index->segments.push_back({static_cast<int>(i), -1, (flags & kSegmentCounted) != 0});
    }
    index->frames.push_back(frame);
  }
  if (!placeSegments(index)) return Verdict::kDamaged;
  const uint64_t expected = reader.hash();
  unsigned char sum[kChecksumBytes];
  if (!reader.take(sum, sizeof sum)) return failed();
  return getLE(sum, sizeof sum) == expected ? Verdict::kKept : Verdict::kDamaged;
}

}  // namespace

std::string indexCacheFolder() {
  if (const auto cache = absoluteFolder("XDG_CACHE_HOME")) return *cache + "/vantrell";
  if (const auto home = absoluteFolder("HOME")) return *home + "/.cache/vantrell";
  return {};
}

bool KeptIndex::Key::operator==(const Key& o) const {
  return device == o.device && inode == o.inode && size == o.size && seconds == o.seconds &&
         nanoseconds == o.nanoseconds && changeSeconds == o.changeSeconds &&
         changeNanoseconds == o.changeNanoseconds && stream == o.stream;
}

// The key of the regular file at `path`; none for anything else, which is
// never kept: a pipe or device reads differently each time.
std::optional<Key> KeptIndex::keyOf(const std::string& path, int stream) {
  struct stat st;
  if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Key key;
  key.device = static_cast<uint64_t>(st.st_dev);
  key.inode = static_cast<uint64_t>(st.st_ino);
  key.size = static_cast<uint64_t>(st.st_size);
  key.seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  key.nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  key.changeSeconds = static_cast<int64_t>(st.st_ctim.tv_sec);
  key.changeNanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  key.stream = static_cast<int32_t>(stream);
  return key;
}

KeptIndex::KeptIndex(const std::string& path, int stream)
    : path_(path), stream_(stream), key_(keyOf(path, stream)) {}

std::optional<FrameIndex> KeptIndex::load() const {
  if (!key_) return std::nullopt;
  const Key& key = *key_;
  const std::string& path = path_;
  const std::string folder = indexCacheFolder();
  if (folder.empty()) return std::nullopt;
  const std::string entry = folder + "/" + entryName(key);
  // Not blocking: a fifo planted at the name must not hang the program.
  const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int err = errno;
  Verdict verdict = Verdict::kUnreadable;
  FrameIndex index;
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (!S_ISREG(st.st_mode)) {
      verdict = Verdict::kDamaged;
    } else {
      verdict = readEntry(fd, static_cast<uint64_t>(st.st_size), key, &index, &err);
    }
    ::close(fd);
  } else if (err == ENOENT || err == ENOTDIR) {
    return std::nullopt;
  } else if (err == ELOOP) {
    verdict = Verdict::kDamaged;
  }
  switch (verdict) {
    case Verdict::kKept: return index;
    case Verdict::kStale: break;
    case Verdict::kDamaged:
      say("the kept frame index of '" + path + "' is damaged; indexing again");
      break;
    case Verdict::kUnreadable:
      say("cannot read the kept frame index of '" + path + "': " + std::strerror(err) +
          "; indexing again");
      break;
  }
  return std::nullopt;
}

void KeptIndex::storeEntry(const FrameIndex& index) const {
  if (!key_ || index.stream != stream_) return;
  const std::string folder = indexCacheFolder();
  if (folder.empty()) return;
  // The file as it is now must be the file that was indexed.
  if (!(keyOf(path_, stream_) == key_)) {
    say("'" + path_ + "' changed while it was indexed; its index is not kept");
    return;
  }
  const Key& key = *key_;
  if (const int err = makeFolder(folder)) {
    warnUnwritable(folder, err);
    return;
  }
  const std::string name = entryName(key);
  const std::string entry = folder + "/" + name;
  std::string temporary = folder + "/." + name + ".XXXXXX";
  // mkostemp makes the file 0600 and never opens one already there, so a
  // link planted at either name cannot redirect the write.
  const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) {
    warnUnwritable(folder, errno);
    return;
  }
  EntryWriter writer(fd);
  unsigned char header[kHeaderBytes];
  encodeHeader(key, index, header);
  writer.put(header, sizeof header);
  size_t segment = 0;
  for (size_t i = 0; i < index.frames.size(); ++i) {
    const bool starts =
        segment < index.segments.size() && static_cast<size_t>(index.segments[segment].first) == i;
    unsigned char out[kFrameBytes];
    encodeFrame(index.frames[i], starts ? &index.segments[segment] : nullptr, out);
    if (starts) ++segment;
    writer.put(out, sizeof out);
  }
  int err = writer.finish();
  if (::close(fd) != 0 && err == 0) err = errno;
  // Renaming over the entry replaces it whole, even when other processes
  // store or read it at the same time.
  if (err == 0 && std::rename(temporary.c_str(), entry.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    warnUnwritable(folder, err);
  }
}

void KeptIndex::store(const FrameIndex& index) const noexcept {
  // Only memory can run out here; the index is then simply not kept.
  try {
    storeEntry(index);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace vantrell::media
