// The one shape of every source the program reads: opened by its
// constructor, described, read frame by frame, closed by its destructor.
#pragma once

#include <functional>
#include <string>

#include "media/common/media_error.h"
#include "media/common/source_clip.h"
#include "plugin/host_interface.h"

namespace vantrell::media {

// The errors any reader and its clip give in the same words.
inline MediaError pastTheEnd(int n, const std::string& name, int frames) {
  return MediaError("frame " + std::to_string(n) + " is past the end of " + name + " (" +
                    std::to_string(frames) + " frames)");
}
inline MediaError readTwice(int n, const std::string& name) {
  return MediaError("frame " + std::to_string(n) + " was asked for again, and " + name +
                    " cannot be read twice");
}

struct ReadFrame {
  PVideoFrame frame;  // empty past the end of the clip
  bool topFieldFirst = false;
  // Work the reader left on the frame (see FrameReader::leaveChecks), run
  // once on `frame` before anything may write to it; false when the frame
  // is not as it must be and is to be read again. Empty when there is none.
  std::function<bool(const PVideoFrame&)> check;
};

class FrameReader {
 public:
  virtual ~FrameReader() = default;

  // num_frames is INT_MAX while the count is not known; image_type has the
  // field order.
  virtual const VideoInfo& videoInfo() const = 0;
  virtual bool frameCountKnown() const = 0;
  virtual const SourceDescription& description() const = 0;
  // "'path'", or "standard input".
  virtual std::string quotedName() const = 0;

  // True when frames come once, in order (a pipe): read() then takes only
  // the frame after the last one read.
  virtual bool forwardOnly() const = 0;
  // True when read() may be called from several threads at once, for any
  // frames; otherwise one thread at a time calls it.
  virtual bool concurrent() const { return false; }
  // From now on read() may leave checking a frame it reads (its digest) to
  // ReadFrame::check, for whoever hands the frame on to run on a thread of
  // its own; a frame read again after a check that failed is checked by
  // read() itself.
  virtual void leaveChecks() {}

  // Frame n, in a frame from env's pool or lent from the reader's own
  // buffers. Every other frame of a reader that is not forward-only may be
  // asked for in any order, and comes byte for byte as a read from the
  // start gives it. Throws MediaError.
  virtual ReadFrame read(int n, IScriptEnvironment* env) = 0;
};

}  // namespace vantrell::media
