// A clip decoded from a video file or stream with FFmpeg's libraries.
#pragma once

#include <string>

#include "media/input/ffmpeg/ffmpeg_reader.h"
#include "media/input/reader_clip.h"

namespace vantrell::media {

// The clip over an FfmpegReader (see there for what it reads, refuses and
// how it reaches frame n). The decoder reads ahead on a thread of its own,
// behind a ReadAhead. A decoded picture laid out as the host's frames can be
// is handed out as it is and goes back to FFmpeg's buffer pool, whatever
// thread returns it, when its last handle goes.
class DecoderClip : public ReaderClip {
 public:
  // Opens the input and decodes its first frame. Throws MediaError.
  DecoderClip(const std::string& path, IScriptEnvironment* env);
};

// The DecoderOpener of a process linked with FFmpeg's libraries.
SourceClip* openDecoderClip(const std::string& path, IScriptEnvironment* env);

}  // namespace vantrell::media
