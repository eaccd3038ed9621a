// YUV4MPEG2 input read by the program itself. The format is a text header and
// frames of a fixed size, so from a file the offset of frame n follows from n:
// each caller reads its own frame with one positioned read straight into a
// frame from the host's pool, with no copy and no serial reader in between.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "media/source_clip.h"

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

// The longest stream or frame header line taken, line end included.
constexpr size_t kMaxY4mLine = 1024;

// Parses a stream header line (its line end left off). The file is named by
// `name` in errors; an 8-bit 4:2:0 stream is taken, anything else throws
// MediaError, as do a missing or bad size and mixed interlacing (Im).
Y4mStreamInfo parseY4mStreamHeader(const std::string& line, const std::string& name);

// True when the first bytes of `path` ("-" is standard input) are a
// YUV4MPEG2 signature; reads nothing away from a pipe.
bool looksLikeY4m(const std::string& path);

// An I420 clip of a YUV4MPEG2 file or stream ("-" is standard input).
//
// A regular file (standard input redirected from one too) is read at
// positions: frames of plain "FRAME" lines sit at offsets known from their
// number; when some carry parameters, their offsets are indexed at open.
// Truncation and damaged frame headers are found at open. GetFrame may be
// called from several threads at once and in any order.
//
// A pipe is read in order, under a lock, straight into pool frames. A frame
// asked for ahead of the next one to read makes the frames before it be read
// and held, a window of them at most (see setWindow); a frame already handed
// out or dropped from the window cannot be asked for again.
class Y4mClip : public SourceClip {
 public:
  // Opens the input and reads its stream header. Throws MediaError.
  Y4mClip(const std::string& path, IScriptEnvironment* env);
  ~Y4mClip() override;
  Y4mClip(const Y4mClip&) = delete;
  Y4mClip& operator=(const Y4mClip&) = delete;

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override;
  const VideoInfo& AVSC_CC GetVideoInfo() override { return vi_; }

  bool hasFrame(int n) override;
  // True when asking for frame n will not wait for the stream.
  bool frameReady(int n) override;
  bool frameCountKnown() const override { return positioned_; }
  const SourceDescription& description() const override { return info_.description; }
  const Y4mStreamInfo& streamInfo() const { return info_; }
  // True when frames are read at positions, from several threads at once.
  bool positioned() const { return positioned_; }
  bool sequential() const override { return !positioned_; }

  // The most frames a stream holds read and not yet taken; the worker that
  // asks for a frame reads it, so nothing is read ahead.
  void setWindow(int frames, int ahead) override;

 private:
  void openFile(off_t start, off_t size);
  void readHeaderFromStream();
  std::string readStreamLine(const char* what, int frame, bool* atEnd, std::string_view read = {});
  void readFrameHeader(int frame, bool* atEnd);
  void readAt(PVideoFrame& frame, off_t offset, int n) const;
  bool readNextFromStream(int n);
  void readUpTo(int n, std::unique_lock<std::mutex>& lock);
  PVideoFrame takeFromStream(int n);
  std::string quotedName() const;

  std::string path_;
  IScriptEnvironment* env_;
  int fd_ = -1;
  bool ownsFd_ = false;
  bool positioned_ = false;
  Y4mStreamInfo info_;
  VideoInfo vi_;
  int64_t frameBytes_ = 0;

  // Positioned reading: the payload of frame n starts at first_ + n * step_,
  // or at offsets_[n] when the frame headers are not all plain.
  off_t first_ = 0;
  off_t step_ = 0;
  std::vector<off_t> offsets_;

  // Stream reading.
  std::mutex streamMutex_;  // one reader of the stream at a time
  std::mutex mutex_;        // the window and the counters below
  std::map<int, PVideoFrame> window_;
  std::map<int, int> waiting_;  // frames callers wait for, with their number of callers
  int windowSize_ = 8;
  int next_ = 0;  // number of the next frame the stream gives
  bool atEnd_ = false;
  std::string failure_;  // of frame next_; every later frame fails with it
};

}  // namespace vantrell::media
