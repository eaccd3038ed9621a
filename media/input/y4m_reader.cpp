#include "media/input/y4m_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string_view>
#include <utility>

#include "host/memory_clip.h"
#include "media/common/interrupt.h"
#include "media/common/io_vectors.h"
#include "media/input/frame_size.h"

namespace vantrell::media {

namespace {

constexpr char kSignature[] = "YUV4MPEG2 ";
constexpr size_t kSignatureLength = sizeof kSignature - 1;
constexpr char kPlainFrame[] = "FRAME\n";
constexpr size_t kPlainFrameLength = sizeof kPlainFrame - 1;

// The leading decimal integer of `text`, as strtol reads it; false if none.
bool leadingInt(const std::string& text, long long* value) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  *value = errno == ERANGE ? (v < 0 ? LLONG_MIN : LLONG_MAX) : v;
  return true;
}

// "N:D" with both in int range; false otherwise.
bool ratio(const std::string& text, long long* num, long long* den) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return leadingInt(text.substr(0, colon), num) && leadingInt(text.substr(colon + 1), den) &&
         *num >= INT_MIN && *num <= INT_MAX && *den >= INT_MIN && *den <= INT_MAX;
}

// FFmpeg's name for a colour space that is not 8-bit 4:2:0, so that a
// refusal reads as it does for every other input.
std::string pixelFormatOf(const std::string& space) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"mono16", "gray16le"}, {"mono", "gray"},         {"411", "yuv411p"},
      {"422", "yuv422p"},     {"444alpha", "yuva444p"}, {"444", "yuv444p"},
  };
  for (const char* depthed : {"420p", "422p", "444p"}) {
    if (space.rfind(depthed, 0) == 0 && space.size() > 4) {
      return "yuv" + space + "le";
    }
  }
  for (const auto& [prefix, name] : kNames) {
    if (space.rfind(prefix, 0) == 0) return name;
  }
  return space;
}

// The colour space a stream header names: its C field, else XYSCSS, which
// names it only for a header without C, else 4:2:0.
std::string colourSpaceOf(const std::string& line) {
  std::string space, altSpace;
  size_t pos = kSignatureLength - 1;
  while (pos < line.size()) {
    const size_t end = std::min(line.find(' ', pos), line.size());
    const std::string token = line.substr(pos, end - pos);
    pos = end + 1;
    if (token.rfind("C", 0) == 0) space = token.substr(1);
    if (token.rfind("XYSCSS=", 0) == 0) altSpace = token.substr(7);
  }
  if (!space.empty()) return space;
  std::transform(altSpace.begin(), altSpace.end(), altSpace.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return altSpace.empty() || altSpace.rfind("420", 0) == 0 ? "420" : altSpace;
}

bool is420(const std::string& space) {
  return space.rfind("420", 0) == 0 && space.rfind("420p1", 0) != 0 && space != "420p9";
}

MediaError interruptedError() {
  return MediaError("interrupted");
}

// Fills the buffers from fd, at `offset` or, when it is negative, from the
// stream. Returns the bytes read, fewer only at the end of the input; a
// read error is errno, negated. Throws MediaError when a signal that
// interrupts the run breaks a read off.
ssize_t readInto(int fd, std::vector<iovec> iov, off_t offset) {
  size_t done = 0;
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = offset < 0 ? ::readv(fd, &iov[first], count)
                                 : ::preadv(fd, &iov[first], count, offset + done);
    if (n < 0) {
      if (errno != EINTR) return -errno;
      if (interrupted()) throw interruptedError();
      continue;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    advanceBuffers(iov, &first, static_cast<size_t>(n));
  }
  return static_cast<ssize_t>(done);
}

ssize_t readInto(int fd, void* data, size_t size, off_t offset) {
  return readInto(fd, {{data, size}}, offset);
}

}  // namespace

int64_t Y4mStreamInfo::frameBytes() const {
  const int64_t chroma = static_cast<int64_t>((width + 1) / 2) * ((height + 1) / 2);
  return static_cast<int64_t>(width) * height + 2 * chroma;
}

Y4mStreamInfo parseY4mStreamHeader(const std::string& line, const std::string& name) {
  if (line.compare(0, kSignatureLength - 1, kSignature, kSignatureLength - 1) != 0 ||
      (line.size() > kSignatureLength - 1 && line[kSignatureLength - 1] != ' ')) {
    throw MediaError("cannot read " + name + ": it does not start with a YUV4MPEG2 header");
  }
  Y4mStreamInfo info;
  long long width = 0, height = 0;
  bool hasWidth = false, hasHeight = false;
  const std::string space = colourSpaceOf(line);
  size_t pos = kSignatureLength - 1;
  while (pos < line.size()) {
    const size_t end = std::min(line.find(' ', pos), line.size());
    const std::string token = line.substr(pos, end - pos);
    pos = end + 1;
    if (token.empty()) continue;
    const std::string value = token.substr(1);
    long long a = 0, b = 0;
    switch (token[0]) {
      case 'W':
      case 'H':
        if (!leadingInt(value, &a)) {
          throw MediaError("cannot read " + name + ": its YUV4MPEG2 header's " + token[0] +
                           " field is not a number");
        }
        (token[0] == 'W' ? width : height) = a;
        (token[0] == 'W' ? hasWidth : hasHeight) = true;
        break;
      case 'F':
        if (ratio(value, &a, &b) && a > 0 && b > 0) {
          const long long g = std::gcd(a, b);
          info.fpsNumerator = static_cast<unsigned>(a / g);
          info.fpsDenominator = static_cast<unsigned>(b / g);
        } else {
          info.fpsNumerator = 25;
          info.fpsDenominator = 1;
        }
        break;
      case 'A':
        if (ratio(value, &a, &b) && a > 0 && b > 0) {
          info.description.aspectNumerator = static_cast<int>(a);
          info.description.aspectDenominator = static_cast<int>(b);
        } else {
          info.description.aspectNumerator = info.description.aspectDenominator = 0;
        }
        break;
      case 'I':
        switch (value.empty() ? '\0' : value[0]) {
          case 'p': info.description.fieldOrder = FieldOrder::kProgressive; break;
          case 't': info.description.fieldOrder = FieldOrder::kTopFieldFirst; break;
          case 'b': info.description.fieldOrder = FieldOrder::kBottomFieldFirst; break;
          case '?': info.description.fieldOrder = FieldOrder::kUnknown; break;
          case 'm':
            throw MediaError(name +
                             " mixes progressive and interlaced frames (Im), which this program "
                             "does not take");
          default:
            throw MediaError("cannot read " + name +
                             ": its YUV4MPEG2 header has an unknown interlacing field " + token);
        }
        break;
      case 'X':
        if (value == "COLORRANGE=FULL") info.description.fullRange = true;
        if (value == "COLORRANGE=LIMITED") info.description.fullRange = false;
        break;
      default: break;  // fields this program has no use for
    }
  }
  if (!hasWidth || !hasHeight) {
    throw MediaError("cannot read " + name + ": its YUV4MPEG2 header has no " +
                     (!hasWidth ? "W (width)" : "H (height)") + " field");
  }
  checkFrameSize(name, width, height);
  info.width = static_cast<int>(width);
  info.height = static_cast<int>(height);
  // XYSCSS never names the siting.
  if (space.rfind("420mpeg2", 0) == 0) {
    info.description.chromaSiting = "420mpeg2";
  } else if (space.rfind("420paldv", 0) == 0) {
    info.description.chromaSiting = "420paldv";
  }
  if (!is420(space)) {
    throw MediaError(name + " has pixel format " + pixelFormatOf(space) +
                     ", which is not 8-bit planar 4:2:0; convert it first, e.g. "
                     "ffmpeg -i IN -pix_fmt yuv420p OUT.y4m");
  }
  return info;
}

namespace {

// Opens `path`, again after a signal that does not interrupt the run.
int openInterruptibly(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
    if (interrupted()) throw interruptedError();
  }
}

// The first bytes of a pipe, copied with tee without taking them; it waits
// until `enough` says so of the bytes there, or `size` of them are.
template <typename Enough>
ssize_t peekPipe(int fd, char* head, size_t size, Enough enough) {
  int copy[2];
  if (::pipe2(copy, O_CLOEXEC) != 0) return -1;
  ssize_t got = -1;
  for (int tries = 0; tries < 2000; ++tries) {
    got = ::tee(fd, copy[1], size, 0);
    if (got < 0 && errno == EINTR) {
      if (interrupted()) {
        ::close(copy[0]);
        ::close(copy[1]);
        throw interruptedError();
      }
      continue;
    }
    if (got <= 0) break;
    const ssize_t have = ::read(copy[0], head, size);
    got = std::max<ssize_t>(have, 0);
    if (got == static_cast<ssize_t>(size) || enough(got)) break;
    ::poll(nullptr, 0, 1);
  }
  ::close(copy[0]);
  ::close(copy[1]);
  return got;
}

}  // namespace

OpenedInput::OpenedInput(const std::string& path) {
  const bool standardInput = path == "-";
  fd_ = standardInput ? STDIN_FILENO : openInterruptibly(path);
  if (fd_ < 0) return;
  owns_ = !standardInput;
  struct stat st;
  // The signature, then the stream header's line where it is one.
  char head[kMaxY4mStreamHeader] = {0};
  ssize_t got = -1;
  const auto notY4m = [&](ssize_t n) {
    return std::memcmp(head, kSignature, std::min<size_t>(n, kSignatureLength)) != 0;
  };
  const auto lineOrNot = [&](ssize_t n) { return notY4m(n) || std::memchr(head, '\n', n); };
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = standardInput ? ::lseek(fd_, 0, SEEK_CUR) : 0;
    got = at < 0 ? -1 : readInto(fd_, head, sizeof head, at);
  } else if (S_ISFIFO(st.st_mode)) {
    fifo_ = true;
    try {
      got = peekPipe(fd_, head, kSignatureLength, [&](ssize_t n) { return notY4m(n); });
      if (got == static_cast<ssize_t>(kSignatureLength) && !notY4m(got)) {
        got = peekPipe(fd_, head, sizeof head, lineOrNot);
      }
    } catch (...) {
      if (owns_) ::close(fd_);
      throw;
    }
  }
  y4m_ = got > 0 && !notY4m(got);
  const char* end = y4m_ ? static_cast<const char*>(std::memchr(head, '\n', got)) : nullptr;
  otherFormat_ = end && !is420(colourSpaceOf(std::string(head, static_cast<size_t>(end - head))));
}

OpenedInput::~OpenedInput() {
  if (owns_) ::close(fd_);
}

int OpenedInput::release() {
  owns_ = false;
  return fd_;
}

bool looksLikeY4m(const std::string& path) {
  return OpenedInput(path).looksLikeY4m();
}

namespace {

// What both readers share: the input, its stream header and its clip.
class Y4mReader : public FrameReader {
 public:
  Y4mReader(const std::string& path, int fd, bool ownsFd) : path_(path), fd_(fd), ownsFd_(ownsFd) {}
  ~Y4mReader() override {
    if (ownsFd_) ::close(fd_);
  }
  Y4mReader(const Y4mReader&) = delete;
  Y4mReader& operator=(const Y4mReader&) = delete;

  const VideoInfo& videoInfo() const override { return vi_; }
  const SourceDescription& description() const override { return info_.description; }
  std::string quotedName() const override { return inputName(path_); }
  const Y4mStreamInfo& streamInfo() const { return info_; }

 protected:
  void takeHeader(const std::string& line, int frames) {
    info_ = parseY4mStreamHeader(line, quotedName());
    frameBytes_ = info_.frameBytes();
    vi_ = host::makeVideoInfo(VideoInfo::CS_I420, info_.width, info_.height, frames,
                              info_.fpsNumerator, info_.fpsDenominator);
    vi_.image_type = imageTypeOf(info_.description.fieldOrder);
  }
  ReadFrame framed(PVideoFrame frame) const {
    return {std::move(frame), info_.description.fieldOrder == FieldOrder::kTopFieldFirst, {}};
  }
  MediaError readError(int frame, ssize_t got) const {
    return MediaError("cannot read " + quotedName() +
                      (frame < 0 ? "" : " at frame " + std::to_string(frame)) + ": " +
                      std::strerror(static_cast<int>(-got)));
  }
  MediaError truncated(long long frame) const {
    return MediaError(quotedName() + " is truncated: frame " + std::to_string(frame) +
                      " is incomplete");
  }
  // Of the stream header (frame < 0) or of frame `frame`'s header.
  std::string where(long long frame) const {
    return quotedName() + (frame < 0 ? "" : " at frame " + std::to_string(frame));
  }
  MediaError noFrameHeader(long long frame) const {
    return MediaError("cannot read " + where(frame) + ": it has no FRAME header there");
  }
  MediaError noLineEnd(long long frame) const {
    return MediaError("cannot read " + where(frame) + ": its YUV4MPEG2 " +
                      (frame < 0 ? "header" : "frame header") + " has no line end in its first " +
                      std::to_string(lineLimit(frame)) + " bytes");
  }
  static size_t lineLimit(long long frame) {
    return frame < 0 ? kMaxY4mStreamHeader : kMaxY4mFrameHeader;
  }
  static bool startsFrame(const std::string& line) {
    return line.compare(0, 5, kPlainFrame, 5) == 0;
  }

  const std::string path_;
  const int fd_;
  const bool ownsFd_;
  Y4mStreamInfo info_;
  VideoInfo vi_;
  int64_t frameBytes_ = 0;
};

// A regular file: any thread reads any frame at its position.
class PositionedY4mReader : public Y4mReader {
 public:
  PositionedY4mReader(const std::string& path, int fd, bool ownsFd, off_t start, off_t size)
      : Y4mReader(path, fd, ownsFd) {
    open(start, size);
  }

  bool frameCountKnown() const override { return true; }
  bool forwardOnly() const override { return false; }
  bool concurrent() const override { return true; }

  ReadFrame read(int n, IScriptEnvironment* env) override {
    if (n < 0 || n >= vi_.num_frames) return {};
    PVideoFrame frame = env->NewVideoFrame(vi_);
    readAt(frame, offsets_.empty() ? first_ + step_ * n : offsets_[static_cast<size_t>(n)], n);
    return framed(std::move(frame));
  }

 private:
  void open(off_t start, off_t size);
  void readAt(PVideoFrame& frame, off_t offset, int n) const;

  // The payload of frame n starts at first_ + n * step_, or at offsets_[n]
  // when the frame headers are not all plain.
  off_t first_ = 0;
  off_t step_ = 0;
  std::vector<off_t> offsets_;
};

// A pipe: read in order by one thread at a time.
class StreamY4mReader : public Y4mReader {
 public:
  StreamY4mReader(const std::string& path, int fd, bool ownsFd) : Y4mReader(path, fd, ownsFd) {
    widenPipe(fd_);
    bool atEnd = false;
    takeHeader(readStreamLine(-1, &atEnd), INT_MAX);
  }

  bool frameCountKnown() const override { return false; }
  bool forwardOnly() const override { return true; }
  ReadFrame read(int n, IScriptEnvironment* env) override;

 private:
  std::string readStreamLine(int frame, bool* atEnd, std::string_view read = {});
  void readFrameHeader(int frame, bool* atEnd);

  int next_ = 0;  // number of the next frame of the stream
  bool atEnd_ = false;
};

void PositionedY4mReader::open(off_t start, off_t size) {
  const std::string name = quotedName();
  // The header line at `at` (of the stream when frame < 0), its line end
  // left off, as the stream reader takes it: an end of file before the line
  // end is truncation, and bytes that go on past the longest line are not a
  // header.
  const auto lineAt = [&](off_t at, long long frame) {
    std::string buf(lineLimit(frame), '\0');
    const ssize_t got = readInto(fd_, buf.data(), buf.size(), at);
    if (got < 0) throw readError(static_cast<int>(std::min<long long>(frame, INT_MAX)), got);
    buf.resize(static_cast<size_t>(got));
    const size_t end = buf.find('\n');
    if (end != std::string::npos) return buf.substr(0, end);
    const bool header =
        frame < 0 ? buf.compare(0, kSignatureLength - 1, kSignature, kSignatureLength - 1) == 0
                  : startsFrame(buf);
    if (frame < 0 && !header) {
      throw MediaError("cannot read " + name + ": it does not start with a YUV4MPEG2 header");
    }
    if (got < static_cast<ssize_t>(lineLimit(frame))) {
      if (frame >= 0) throw truncated(frame);
      throw MediaError("cannot read " + name + ": its YUV4MPEG2 header is truncated");
    }
    throw header ? noLineEnd(frame) : noFrameHeader(frame);
  };

  std::string line = lineAt(start, -1);
  takeHeader(line, 0);
  first_ = start + static_cast<off_t>(line.size()) + 1;
  step_ = static_cast<off_t>(frameBytes_ + kPlainFrameLength);

  const off_t body = size - first_;
  int64_t count = 0;
  const auto plainAt = [&](off_t at) {
    char head[kPlainFrameLength];
    return readInto(fd_, head, sizeof head, at) == static_cast<ssize_t>(sizeof head) &&
           std::memcmp(head, kPlainFrame, sizeof head) == 0;
  };
  if (body > 0 && body % step_ == 0 && plainAt(first_) && plainAt(size - step_)) {
    count = body / step_;
  } else {
    // Frame headers with parameters, or a damaged end: every frame is found.
    for (off_t at = first_; at < size; ++count) {
      line = lineAt(at, count);
      if (!startsFrame(line)) throw noFrameHeader(count);
      const off_t payload = at + static_cast<off_t>(line.size()) + 1;
      if (size - payload < frameBytes_) throw truncated(count);
      offsets_.push_back(payload);
      at = payload + static_cast<off_t>(frameBytes_);
    }
  }
  if (count == 0) throw MediaError(name + " holds no video frames");
  if (count >= INT_MAX) throw MediaError(name + " holds more frames than this program takes");
  vi_.num_frames = static_cast<int>(count);
}

void PositionedY4mReader::readAt(PVideoFrame& frame, off_t offset, int n) const {
  std::vector<iovec> iov;
  char head[kPlainFrameLength];
  int64_t want = frameBytes_;
  if (offsets_.empty()) {
    iov.push_back({head, sizeof head});
    want += static_cast<int64_t>(sizeof head);
  }
  appendPlaneRows(iov, frame, true);
  const ssize_t got = readInto(fd_, std::move(iov), offset);
  if (got < 0) throw readError(n, got);
  if (got < want) throw truncated(n);
  if (offsets_.empty() && std::memcmp(head, kPlainFrame, sizeof head) != 0) {
    throw MediaError("cannot read " + quotedName() + " at frame " + std::to_string(n) +
                     ": its FRAME header is not where the frame size puts it");
  }
}

// A line of the stream (its header when frame < 0), its line end left off,
// taking the bytes of `read` (already read from it) first. A frame header
// that the stream ends before sets *atEnd when no byte of it was there. What
// it refuses, it refuses as the positioned reader does.
std::string StreamY4mReader::readStreamLine(int frame, bool* atEnd, std::string_view read) {
  std::string line;
  for (size_t taken = 0;; ++taken) {
    char c = '\0';
    const ssize_t got = taken < read.size() ? (c = read[taken], 1) : readInto(fd_, &c, 1, -1);
    if (got < 0) throw readError(frame, got);
    if (got == 0) {
      if (frame >= 0 && line.empty()) {
        *atEnd = true;
        return line;
      }
      if (frame >= 0) throw truncated(frame);
      throw MediaError("cannot read " + where(frame) + ": its YUV4MPEG2 header is truncated");
    }
    if (c == '\n') {
      if (frame >= 0 && !startsFrame(line)) throw noFrameHeader(frame);
      return line;
    }
    line.push_back(c);
    if (frame < 0 && line.size() <= kSignatureLength - 1 &&
        line.compare(0, line.size(), kSignature, line.size()) != 0) {
      throw MediaError("cannot read " + where(frame) +
                       ": it does not start with a YUV4MPEG2 header");
    }
    if (line.size() >= lineLimit(frame)) {
      if (frame >= 0 && !startsFrame(line)) throw noFrameHeader(frame);
      throw noLineEnd(frame);
    }
  }
}

// A plain frame header is taken with one read; only one with parameters is
// read on byte by byte, since a pipe cannot give back what was read past it.
void StreamY4mReader::readFrameHeader(int frame, bool* atEnd) {
  char head[kPlainFrameLength];
  const ssize_t got = readInto(fd_, head, sizeof head, -1);
  if (got < 0) throw readError(frame, got);
  if (got == static_cast<ssize_t>(sizeof head) &&
      std::memcmp(head, kPlainFrame, sizeof head) == 0) {
    return;
  }
  readStreamLine(frame, atEnd, std::string_view(head, static_cast<size_t>(got)));
}

ReadFrame StreamY4mReader::read(int n, IScriptEnvironment* env) {
  if (n != next_) throw readTwice(n, quotedName());
  if (atEnd_) return {};
  readFrameHeader(n, &atEnd_);
  if (atEnd_) return {};
  PVideoFrame frame = env->NewVideoFrame(vi_);
  std::vector<iovec> rows;
  appendPlaneRows(rows, frame, true);
  const ssize_t got = readInto(fd_, std::move(rows), -1);
  if (got < 0) throw readError(n, got);
  if (got < frameBytes_) throw truncated(n);
  ++next_;
  return framed(std::move(frame));
}

// The reader over `fd`, which it owns when `owns`, and closes if it fails.
std::unique_ptr<FrameReader> readerOver(const std::string& path, int fd, bool owns) {
  struct stat st;
  const int statted = ::fstat(fd, &st);
  const int error = statted != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (error) {
    if (owns) ::close(fd);
    throw MediaError("cannot open " + inputName(path) + ": " + std::strerror(error));
  }
  const off_t start = S_ISREG(st.st_mode) ? ::lseek(fd, 0, SEEK_CUR) : -1;
  if (start >= 0) return std::make_unique<PositionedY4mReader>(path, fd, owns, start, st.st_size);
  return std::make_unique<StreamY4mReader>(path, fd, owns);
}

}  // namespace

std::unique_ptr<FrameReader> openY4mReader(const std::string& path) {
  if (path == "-") return readerOver(path, STDIN_FILENO, false);
  const int fd = openInterruptibly(path);
  if (fd < 0) throw MediaError("cannot open " + inputName(path) + ": " + std::strerror(errno));
  return readerOver(path, fd, true);
}

std::unique_ptr<FrameReader> openY4mReader(const std::string& path, OpenedInput& input) {
  if (input.fd() < 0) return openY4mReader(path);
  return readerOver(path, input.release(), path != "-");
}

Y4mClip::Y4mClip(const std::string& path, IScriptEnvironment* env)
    : ReaderClip(openY4mReader(path), env) {}

Y4mClip::Y4mClip(const std::string& path, OpenedInput& input, IScriptEnvironment* env)
    : ReaderClip(openY4mReader(path, input), env) {}

const Y4mStreamInfo& Y4mClip::streamInfo() const {
  return static_cast<const Y4mReader&>(reader()).streamInfo();
}

}  // namespace vantrell::media
