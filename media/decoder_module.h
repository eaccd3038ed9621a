// The module that carries the FFmpeg-based reader, which the program loads
// the first time an input needs it: FFmpeg's libraries pull in a hundred more
// and take tens of milliseconds to load, a run over YUV4MPEG2 or the sample
// needs none of them.
#pragma once

#include "media/source_clip.h"

namespace vantrell::media {

// The module's file, beside the program.
constexpr char kDecoderModule[] = "vantrell_ffmpeg.so";
// Its one exported function, of type OpenDecoderFunction.
constexpr char kOpenDecoderFunction[] = "vantrell_open_decoder";
// Opens `path` as a DecoderClip. Throws MediaError.
using OpenDecoderFunction = SourceClip* (*)(const char* path, IScriptEnvironment* env);

}  // namespace vantrell::media
