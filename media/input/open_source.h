// The choice of reader for an input path.
#pragma once

#include <string>

#include "media/common/source_clip.h"

namespace vantrell::media {

// Opens what the program's own reader does not read, with FFmpeg's
// libraries: directly (openDecoderClip) or through the module that carries
// them. Throws MediaError.
using DecoderOpener = SourceClip* (*)(const std::string& path, IScriptEnvironment* env);

// The clip `path` is read from ("-" is standard input): 8-bit 4:2:0
// YUV4MPEG2 with the program's own reader, anything else (YUV4MPEG2 of other
// colour spaces too, converted as it is read) with `openDecoder`, so that FFmpeg's
// libraries are loaded only for such input. The path is opened once: a FIFO
// that is not YUV4MPEG2 goes to `openDecoder` as "pipe:N", its descriptor
// (errors at open name the path; later ones, the descriptor).
// Throws MediaError. The caller takes the clip into a PClip.
SourceClip* openSource(const std::string& path, IScriptEnvironment* env, DecoderOpener openDecoder);

}  // namespace vantrell::media
