// The choice of reader for an input path.
#pragma once

#include <string>

#include "host/media/source_clip.h"

namespace vantrell::media {

// The clip `path` is read from ("-" is standard input): YUV4MPEG2 with the
// program's own reader, anything else with FFmpeg's libraries. Throws
// MediaError. The caller takes the clip into a PClip.
SourceClip* openSource(const std::string& path, IScriptEnvironment* env);

}  // namespace vantrell::media
