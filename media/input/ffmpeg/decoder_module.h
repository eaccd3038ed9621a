// The module that carries the FFmpeg-based reader, which the program loads
// the first time an input needs it: FFmpeg's libraries pull in a hundred more
// and take tens of milliseconds to load, a run over YUV4MPEG2 or the sample
// needs none of them.
#pragma once

#include "media/common/interrupt.h"
#include "media/common/source_clip.h"

namespace vantrell::media {

// The module's file, beside the program.
constexpr char kDecoderModule[] = "vantrell_ffmpeg.so";
// Its exported function, of type OpenDecoderFunction.
constexpr char kOpenDecoderFunction[] = "vantrell_open_decoder";
// Opens `path` as a DecoderClip. Throws MediaError.
using OpenDecoderFunction = SourceClip* (*)(const char* path, IScriptEnvironment* env);
// The module's setInterruption (media/common/interrupt.h), of type
// SetInterruptionFunction: the module has its own copy of the pointer,
// which the loader points at the program's interruption.
constexpr char kSetInterruptionFunction[] = "vantrell_set_interruption";
using SetInterruptionFunction = void (*)(Interruption* interruption);

}  // namespace vantrell::media
