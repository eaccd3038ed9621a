/*
 * Turns a YUV4MPEG2 input into frames, with one reader for regular files and one for streams.
 * openY4mReader opens the input and picks the reader, whose constructor parses the stream header
 * through takeHeader before a frame can be read. The positioned reader works out where the frames
 * lie when it opens and changes nothing afterwards, so its reads need no lock; the stream reader
 * keeps next_ and atEnd_ and must be asked in order. Both fill new frames through readInto.
 */
#include "media/y4m_reader.h"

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

#include "media/frame_size.h"
#include "media/io_vectors.h"
#include "host/memory_clip.h"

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
  // Text after the number is ignored, so "640x" gives 640. A value too large becomes the nearest
  // limit instead of wrapping, which leaves range checks to the callers.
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
  // The first matching prefix wins, so a longer name must stand before the shorter one it begins
  // with: with mono ahead of mono16, mono16 would be reported as gray.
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

bool is420(const std::string& space) {
  // Siting names such as 420jpeg and 420mpeg2 pass. 420p10, 420p12 and the like are caught by the
  // 420p1 prefix, and 420p9 by its own test, because their samples need more than one byte.
  return space.rfind("420", 0) == 0 && space.rfind("420p1", 0) != 0 && space != "420p9";
}

// Fills the buffers from fd, at `offset` or, when it is negative, from the
// stream. Returns the bytes read, fewer only at the end of the input; a
// read error is errno, negated.
ssize_t readInto(int fd, std::vector<iovec> iov, off_t offset) {
  size_t done = 0;
  size_t first = 0;
  while (first < iov.size()) {
    // One call takes at most IOV_MAX buffers and may return less than was asked, so the loop goes
    // on from the first unfilled buffer. preadv does not move the descriptor's position, hence
    // offset + done.
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = offset < 0 ? ::readv(fd, &iov[first], count)
                                 : ::preadv(fd, &iov[first], count, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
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
  // Odd sizes round up, and the products are taken in 64 bits: 5 by 3 gives chroma planes of 3 * 2
  // = 6 and a frame of 15 + 12 = 27 bytes.
  const int64_t chroma = static_cast<int64_t>((width + 1) / 2) * ((height + 1) / 2);
  return static_cast<int64_t>(width) * height + 2 * chroma;
}

Y4mStreamInfo parseY4mStreamHeader(const std::string& line, const std::string& name) {
  // "YUV4MPEG2" alone passes this test and fails later for its missing size; "YUV4MPEG2X" is
  // refused here.
  if (line.compare(0, kSignatureLength - 1, kSignature, kSignatureLength - 1) != 0 ||
      (line.size() > kSignatureLength - 1 && line[kSignatureLength - 1] != ' ')) {
    throw MediaError("cannot read " + name + ": it does not start with a YUV4MPEG2 header");
  }
  Y4mStreamInfo info;
  long long width = -1, height = -1;
  std::string space, altSpace;
  size_t pos = kSignatureLength - 1;
  // pos starts on the space after the signature, so the first token is empty and skipped, as are
  // those between doubled spaces. For the last token find gives npos, which min turns into the
  // line's length, and pos = end + 1 then ends the loop.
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
        break;
      case 'C': space = value; break;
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
        if (value.rfind("YSCSS=", 0) == 0) altSpace = value.substr(6);
        if (value == "COLORRANGE=FULL") info.description.fullRange = true;
        if (value == "COLORRANGE=LIMITED") info.description.fullRange = false;
        break;
      default: break;  // fields this program has no use for
    }
  }
  if (width < 0 || height < 0) {
    throw MediaError("cannot read " + name + ": its YUV4MPEG2 header has no " +
                     (width < 0 ? "W (width)" : "H (height)") + " field");
  }
  // The size is checked while still long long; cast first, a huge W could wrap to a number that
  // looks reasonable.
  checkFrameSize(name, width, height);
  info.width = static_cast<int>(width);
  info.height = static_cast<int>(height);
  // A missing or bare C falls back to XYSCSS, and without that to 420. "XYSCSS=422" thus ends as
  // 422 and is refused below like a C422.
  if (space.empty()) {
    // XYSCSS names the colour space only for a header without C, and never
    // the siting.
    std::transform(altSpace.begin(), altSpace.end(), altSpace.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    space = altSpace.empty() || altSpace.rfind("420", 0) == 0 ? "420" : altSpace;
  } else if (space.rfind("420mpeg2", 0) == 0) {
    info.description.chromaSiting = "420mpeg2";
  } else if (space.rfind("420paldv", 0) == 0) {
    info.description.chromaSiting = "420paldv";
  }
  if (!is420(space)) {
    throw MediaError(name + " has pixel format " + pixelFormatOf(space) +
                     ", which is not 8-bit 4:2:0 or packed RGB; convert it first, e.g. "
                     "ffmpeg -i IN -pix_fmt yuv420p OUT.y4m");
  }
  return info;
}

// Peeks without using up standard input: a regular file is read at a position, which leaves its
// offset alone, and a pipe is copied with tee. For other inputs, a named pipe given by its path
// among them, got stays -1 and the answer is false.
bool looksLikeY4m(const std::string& path) {
  const bool standardInput = path == "-";
  const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char head[kSignatureLength] = {0};
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = standardInput ? ::lseek(fd, 0, SEEK_CUR) : 0;
    got = at < 0 ? -1 : readInto(fd, head, sizeof head, at);
  } else if (standardInput && S_ISFIFO(st.st_mode)) {
    // tee copies what waits in the pipe without taking it; it waits until
    // the signature is complete or the bytes there already differ from it.
    int copy[2];
    if (::pipe(copy) == 0) {
      // tee starts at the front of the pipe each time, so a round copies the same bytes plus new
      // ones, and the read empties the private pipe for the next round. With 1 ms of sleep, 2000
      // rounds give a writer about two seconds to complete the signature once its first bytes are
      // there.
      for (int tries = 0; tries < 2000; ++tries) {
        got = ::tee(fd, copy[1], sizeof head, 0);
        if (got <= 0) break;
        const ssize_t have = ::read(copy[0], head, sizeof head);
        got = std::max<ssize_t>(have, 0);
        if (got == static_cast<ssize_t>(sizeof head) || std::memcmp(head, kSignature, got) != 0) {
          break;
        }
        ::poll(nullptr, 0, 1);
      }
      ::close(copy[0]);
      ::close(copy[1]);
    }
  }
  if (!standardInput) ::close(fd);
  // A short input counts if it agrees as far as it goes, such as one holding only "YUV4"; an empty
  // one does not.
  return got > 0 && std::memcmp(head, kSignature, static_cast<size_t>(got)) == 0;
}

namespace {

// What both readers share: the input, its stream header and its clip.
class Y4mReader : public FrameReader {
 public:
  // ownsFd is false for standard input, which is left open. This base is complete before a derived
  // constructor's body runs, so its destructor closes an owned descriptor even when opening throws
  // there.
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
  // Must run before frameBytes_ or vi_ is used. frames is 0 for a file until its frames are
  // counted, and INT_MAX for a stream, whose length is not known.
  void takeHeader(const std::string& line, int frames) {
    info_ = parseY4mStreamHeader(line, quotedName());
    frameBytes_ = info_.frameBytes();
    vi_ = host::makeVideoInfo(VideoInfo::CS_I420, info_.width, info_.height, frames,
                              info_.fpsNumerator, info_.fpsDenominator);
    vi_.image_type = imageTypeOf(info_.description.fieldOrder);
  }
  ReadFrame framed(PVideoFrame frame) const {
    return {std::move(frame), info_.description.fieldOrder == FieldOrder::kTopFieldFirst};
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

  // Threads can share this without a lock because it only reads members that the constructor has
  // fixed, and preadv uses no common file position. A number outside the clip gives a default
  // ReadFrame, not an error.
  ReadFrame read(int n, IScriptEnvironment* env) override {
    if (n < 0 || n >= vi_.num_frames) return {};
    PVideoFrame frame = env->NewVideoFrame(vi_);
    // With plain headers the offset is that of the FRAME line itself, which readAt reads together
    // with the planes; an entry of offsets_ lies just past the header.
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
    takeHeader(readStreamLine("header", -1, &atEnd), INT_MAX);
  }

  bool frameCountKnown() const override { return false; }
  bool forwardOnly() const override { return true; }
  ReadFrame read(int n, IScriptEnvironment* env) override;

 private:
  std::string readStreamLine(const char* what, int frame, bool* atEnd, std::string_view read = {});
  void readFrameHeader(int frame, bool* atEnd);

  int next_ = 0;  // number of the next frame of the stream
  bool atEnd_ = false;
};

// Settles the frame count and positions. When the length fits a whole number of plain frames,
// arithmetic is enough; otherwise each header is visited and offsets_ is filled, at the cost of a
// small read per frame.
void PositionedY4mReader::open(off_t start, off_t size) {
  const std::string name = quotedName();
  std::string buf(kMaxY4mLine, '\0');
  // The line at `at`, its line end left off; empty when there is none.
  const auto lineAt = [&](off_t at, int frame, bool* endOfFile) {
    const ssize_t got = readInto(fd_, buf.data(), buf.size(), at);
    if (got < 0) throw readError(frame, got);
    // buf is reused and may hold a line end from an earlier, longer read, so one at or beyond got
    // does not count. endOfFile is set only when no line end was found and the read came up short;
    // an empty result without it means a blank line or one longer than buf.
    const size_t end = buf.find('\n');
    *endOfFile = end == std::string::npos || end >= static_cast<size_t>(got)
                     ? got < static_cast<ssize_t>(buf.size())
                     : false;
    if (end == std::string::npos || end >= static_cast<size_t>(got)) return std::string();
    return buf.substr(0, end);
  };

  bool endOfFile = false;
  std::string line = lineAt(start, -1, &endOfFile);
  if (line.empty()) {
    if (buf.compare(0, kSignatureLength - 1, kSignature, kSignatureLength - 1) != 0) {
      throw MediaError("cannot read " + name + ": it does not start with a YUV4MPEG2 header");
    }
    throw MediaError(
        "cannot read " + name + ": its YUV4MPEG2 header " +
        (endOfFile ? std::string("is truncated")
                   : "has no line end in its first " + std::to_string(kMaxY4mLine) + " bytes"));
  }
  takeHeader(line, 0);
  first_ = start + static_cast<off_t>(line.size()) + 1;
  // For 640 by 480, 460800 plane bytes and 6 for the header give a step of 460806, so 4608060
  // bytes after the stream header are 10 frames.
  step_ = static_cast<off_t>(frameBytes_ + kPlainFrameLength);

  const off_t body = size - first_;
  int64_t count = 0;
  const auto plainAt = [&](off_t at) {
    char head[kPlainFrameLength];
    return readInto(fd_, head, sizeof head, at) == static_cast<ssize_t>(sizeof head) &&
           std::memcmp(head, kPlainFrame, sizeof head) == 0;
  };
  // Only the first and last headers are looked at, so opening a long file stays quick; readAt
  // checks each header when its frame is read. A failed read here counts as not plain and leads to
  // the scan below.
  if (body > 0 && body % step_ == 0 && plainAt(first_) && plainAt(size - step_)) {
    count = body / step_;
  } else {
    // Frame headers with parameters, or a damaged end: every frame is found.
    for (off_t at = first_; at < size; ++count) {
      line = lineAt(at, static_cast<int>(std::min<int64_t>(count, INT_MAX)), &endOfFile);
      if (line.empty() && endOfFile) throw truncated(count);
      if (line.compare(0, 5, kPlainFrame, 5) != 0) {
        throw MediaError("cannot read " + name + " at frame " + std::to_string(count) +
                         ": it has no FRAME header there");
      }
      // "FRAME Ip" has 8 characters, so its planes start at + 9. Testing the remaining length
      // before the push means each entry of offsets_ has a whole frame behind it.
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
  // The plain header comes in with the same call as the planes, so checking it costs no extra
  // read, and want grows by its 6 bytes. Indexed frames had their header checked at open.
  if (offsets_.empty()) {
    iov.push_back({head, sizeof head});
    want += static_cast<int64_t>(sizeof head);
  }
  appendPlaneRows(iov, frame, true);
  const ssize_t got = readInto(fd_, std::move(iov), offset);
  if (got < 0) throw readError(n, got);
  // This test must come before the comparison of head, which a short read may have left unfilled.
  // The read can fall short even though open measured the file, if the file was cut since.
  if (got < want) throw truncated(n);
  if (offsets_.empty() && std::memcmp(head, kPlainFrame, sizeof head) != 0) {
    throw MediaError("cannot read " + quotedName() + " at frame " + std::to_string(n) +
                     ": its FRAME header is not where the frame size puts it");
  }
}

// A line of the stream, its line end left off, taking the bytes of `read`
// (already read from it) first. A frame header (frame >= 0) that the stream
// ends before sets *atEnd when no byte of it was there.
std::string StreamY4mReader::readStreamLine(const char* what, int frame, bool* atEnd,
                                            std::string_view read) {
  std::string line;
  const std::string where =
      frame < 0 ? quotedName() : quotedName() + " at frame " + std::to_string(frame);
  const auto noFrameHeader = [&] {
    return MediaError("cannot read " + where + ": it has no FRAME header there");
  };
  // Each byte is checked as it comes, so input of another kind is refused at its first wrong
  // character, without waiting for a line end.
  for (size_t taken = 0;; ++taken) {
    char c = '\0';
    // The bytes in `read` are used up first; after them the descriptor gives one at a time,
    // because whatever was read past the line end would be frame data lost to the caller.
    const ssize_t got = taken < read.size() ? (c = read[taken], 1) : readInto(fd_, &c, 1, -1);
    if (got < 0) {
      throw MediaError("cannot read " + where + ": " + std::strerror(static_cast<int>(-got)));
    }
    if (got == 0) {
      if (frame >= 0 && line.empty()) {
        *atEnd = true;
        return line;
      }
      if (frame >= 0) throw truncated(frame);
      throw MediaError("cannot read " + where + ": its YUV4MPEG2 " + what + " is truncated");
    }
    if (c == '\n') {
      // A line cut short, such as "FRA", passes the prefix test below, so the whole word is
      // checked once more at the line end.
      if (frame >= 0 && line.compare(0, 5, kPlainFrame, 5) != 0) throw noFrameHeader();
      return line;
    }
    line.push_back(c);
    if (frame < 0 && line.size() <= kSignatureLength - 1 &&
        line.compare(0, line.size(), kSignature, line.size()) != 0) {
      throw MediaError("cannot read " + where + ": it does not start with a YUV4MPEG2 header");
    }
    if (frame >= 0 && line.size() <= 5 &&
        line.compare(0, line.size(), kPlainFrame, line.size()) != 0) {
      throw noFrameHeader();
    }
    // line leaves out the line end, so the longest line taken is 1023 characters and its line end.
    if (line.size() >= kMaxY4mLine) {
      throw MediaError("cannot read " + where + ": its YUV4MPEG2 " + what +
                       " has no line end in its first " + std::to_string(kMaxY4mLine) + " bytes");
    }
  }
}

// A plain frame header is taken with one read; only one with parameters is
// read on byte by byte, since a pipe cannot give back what was read past it.
void StreamY4mReader::readFrameHeader(int frame, bool* atEnd) {
  char head[kPlainFrameLength];
  // Six bytes are the shortest valid header, so this read cannot reach into the planes behind one.
  // At the end of the stream got is 0, and readStreamLine reads once more, finds the end and sets
  // atEnd.
  const ssize_t got = readInto(fd_, head, sizeof head, -1);
  if (got < 0) throw readError(frame, got);
  if (got == static_cast<ssize_t>(sizeof head) &&
      std::memcmp(head, kPlainFrame, sizeof head) == 0) {
    return;
  }
  readStreamLine("frame header", frame, atEnd, std::string_view(head, static_cast<size_t>(got)));
}

ReadFrame StreamY4mReader::read(int n, IScriptEnvironment* env) {
  // Frames must be asked for in order from 0, since a stream cannot be moved to another position.
  if (n != next_) {
    throw MediaError("frame " + std::to_string(n) + " was asked for again, and " + quotedName() +
                     " cannot be read twice");
  }
  if (atEnd_) return {};
  readFrameHeader(n, &atEnd_);
  // The end of the stream is no error: it gives a default ReadFrame, and since next_ does not
  // move, asking for the same number again gives the same answer.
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

}  // namespace

std::unique_ptr<FrameReader> openY4mReader(const std::string& path) {
  const std::string name = inputName(path);
  int fd = STDIN_FILENO;
  const bool owns = path != "-";
  if (owns) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw MediaError("cannot open " + name + ": " + std::strerror(errno));
  }
  struct stat st;
  const int statted = ::fstat(fd, &st);
  // Opening a directory for reading succeeds, so it is turned away here with EISDIR. The code is
  // kept in error because the close below may change errno.
  const int error = statted != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (error) {
    if (owns) ::close(fd);
    throw MediaError("cannot open " + name + ": " + std::strerror(error));
  }
  // A file opened here starts at 0, but redirected standard input may already be partly read, and
  // its header is then expected at the current position. Whatever is not a regular file keeps -1
  // and gets the stream reader.
  const off_t start = S_ISREG(st.st_mode) ? ::lseek(fd, 0, SEEK_CUR) : -1;
  // The reader owns the descriptor from here, and closes it if it fails.
  if (start >= 0) return std::make_unique<PositionedY4mReader>(path, fd, owns, start, st.st_size);
  return std::make_unique<StreamY4mReader>(path, fd, owns);
}

Y4mClip::Y4mClip(const std::string& path, IScriptEnvironment* env)
    : ReaderClip(openY4mReader(path), env) {}

// The cast is unchecked. It holds because both readers that openY4mReader can return derive from
// Y4mReader; a reader of another base passed to ReaderClip would break it.
const Y4mStreamInfo& Y4mClip::streamInfo() const {
  return static_cast<const Y4mReader&>(reader()).streamInfo();
}

}  // namespace vantrell::media
