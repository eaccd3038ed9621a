// YUV4MPEG2 input read by the program itself. The format is a text header and
// frames of a fixed size, so from a file the offset of frame n follows from n:
// each caller reads its own frame with one positioned read straight into a
// frame from the host's pool, with no copy and no serial reader in between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/input/frame_reader.h"
#include "media/input/reader_clip.h"

namespace vantrell::media {

// What the stream header says, with the defaults of a header that is silent.
struct Y4mStreamInfo {
  int width = 0;
  int height = 0;
  unsigned fpsNumerator = 25;  // reduced; 25:1 when F is missing or not positive
  unsigned fpsDenominator = 1;
  // A (0:0 when unknown), I (unknown when missing), C's siting and
  // XCOLORRANGE; no matrix, which YUV4MPEG2 does not carry.
  SourceDescription description;

  // Bytes of one frame's planes: 4:2:0 chroma is (width+1)/2 by (height+1)/2.
  int64_t frameBytes() const;
};

// The longest stream and frame header lines taken, line end included: those
// ffmpeg takes.
constexpr size_t kMaxY4mStreamHeader = 96;
constexpr size_t kMaxY4mFrameHeader = 80;

// Parses a stream header line (its line end left off). The file is named by
// `name` in errors; an 8-bit 4:2:0 stream is taken, anything else throws
// MediaError, as do a missing or bad size and mixed interlacing (Im).
Y4mStreamInfo parseY4mStreamHeader(const std::string& line, const std::string& name);

// An input opened once ("-" is standard input, which stays open): a FIFO
// opened a second time would have lost its writer, which dies of SIGPIPE
// when the first reader goes.
class OpenedInput {
 public:
  // fd() is -1 when `path` cannot be opened, for the reader tried next to
  // say why. An open that waits for a FIFO's writer, or a look at the first
  // bytes that waits for them, stops when the run is interrupted
  // (media/common/interrupt.h): MediaError "interrupted".
  explicit OpenedInput(const std::string& path);
  ~OpenedInput();
  OpenedInput(const OpenedInput&) = delete;
  OpenedInput& operator=(const OpenedInput&) = delete;

  int fd() const { return fd_; }
  bool isFifo() const { return fifo_; }
  // The first bytes are a YUV4MPEG2 signature. They are read at their
  // position from a file, and only copied with tee(2) from a pipe, so that
  // whoever reads the descriptor next still finds them.
  bool looksLikeY4m() const { return y4m_; }
  // A YUV4MPEG2 stream whose header names a colour space other than 8-bit
  // 4:2:0 (C422, C444, Cmono, C420p10), which FFmpeg's reader converts as it
  // reads and this program's own reader does not take.
  bool otherY4mFormat() const { return otherFormat_; }
  // The descriptor, for the caller to close unless it is standard input.
  int release();

 private:
  int fd_ = -1;
  bool owns_ = false;
  bool fifo_ = false;
  bool y4m_ = false;
  bool otherFormat_ = false;
};

// OpenedInput(path).looksLikeY4m().
bool looksLikeY4m(const std::string& path);

// The reader of a YUV4MPEG2 file or stream ("-" is standard input).
//
// A regular file (standard input redirected from one too) is read at
// positions: frames of plain "FRAME" lines sit at offsets known from their
// number; when some carry parameters, their offsets are indexed at open.
// Truncation and damaged frame headers are found at open. Any thread reads
// any frame, with one positioned read straight into a frame from the pool.
//
// A pipe is read in order, straight into pool frames; its first frame is
// read at open, so that a stream without frames is refused there. A read
// that a signal breaks off stops when the run is interrupted.
// Throws MediaError.
std::unique_ptr<FrameReader> openY4mReader(const std::string& path);
// The same over the descriptor `input` holds, which the reader takes.
std::unique_ptr<FrameReader> openY4mReader(const std::string& path, OpenedInput& input);

// A clip over openY4mReader.
class Y4mClip : public ReaderClip {
 public:
  Y4mClip(const std::string& path, IScriptEnvironment* env);
  Y4mClip(const std::string& path, OpenedInput& input, IScriptEnvironment* env);
  // True when frames are read at positions, from several threads at once.
  bool positioned() const { return reader().concurrent(); }
  const Y4mStreamInfo& streamInfo() const;
};

}  // namespace vantrell::media
