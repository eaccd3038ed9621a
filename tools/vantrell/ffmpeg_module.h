// FFmpeg's libraries, loaded on demand: the module that carries the
// FFmpeg-based reader sits beside the program and is loaded the first time an
// input needs it.
#pragma once

#include <string>

#include "media/source_clip.h"

namespace vantrell::tool {

// `name` in the program's folder (the program's path through /proc/self/exe).
std::string besideProgram(const std::string& name);

// A media::DecoderOpener: opens `path` with the module beside the program,
// loading it on the first call. Throws MediaError, naming the module's file
// when it is missing or broken.
media::SourceClip* openWithFfmpegModule(const std::string& path, IScriptEnvironment* env);

}  // namespace vantrell::tool
