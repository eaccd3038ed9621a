// The entry of the FFmpeg module; everything else in it is hidden.
#include "media/decoder_module.h"

#include <type_traits>

#include "media/decoder_clip.h"

extern "C" __attribute__((visibility("default"))) vantrell::media::SourceClip*
vantrell_open_decoder(const char* path, IScriptEnvironment* env) {
  return new vantrell::media::DecoderClip(path, env);
}

// The loader looks the function up by name.
static_assert(
    std::is_same_v<decltype(&vantrell_open_decoder), vantrell::media::OpenDecoderFunction>);
