// The entries of the FFmpeg module; everything else in it is hidden.
#include "media/input/ffmpeg/decoder_module.h"

#include <type_traits>

#include "media/common/interrupt.h"
#include "media/input/ffmpeg/decoder_clip.h"

extern "C" __attribute__((visibility("default"))) vantrell::media::SourceClip*
vantrell_open_decoder(const char* path, IScriptEnvironment* env) {
  return new vantrell::media::DecoderClip(path, env);
}

extern "C" __attribute__((visibility("default"))) void vantrell_set_interruption(
    vantrell::media::Interruption* interruption) {
  vantrell::media::setInterruption(interruption);
}

// The loader looks the functions up by name.
static_assert(
    std::is_same_v<decltype(&vantrell_open_decoder), vantrell::media::OpenDecoderFunction>);
static_assert(
    std::is_same_v<decltype(&vantrell_set_interruption), vantrell::media::SetInterruptionFunction>);
