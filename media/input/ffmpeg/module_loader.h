// FFmpeg's libraries, loaded on demand: the module that carries the
// FFmpeg-based reader sits with the plug-in and is loaded the first time an
// input needs it.
#pragma once

#include <string>

#include "media/common/source_clip.h"

namespace vantrell::media {

// The program's library `name`: in the installed layout, where the libraries'
// folder (lib/vantrell) is found from the program's own (bin/) through
// /proc/self/exe, so that any prefix works; else beside the program, as in
// the build tree.
std::string programLibrary(const std::string& name);

// A DecoderOpener: opens `path` with the program's module,
// loading it on the first call. Throws MediaError, naming the module's file
// when it is missing or broken.
SourceClip* openWithFfmpegModule(const std::string& path, IScriptEnvironment* env);

}  // namespace vantrell::media
