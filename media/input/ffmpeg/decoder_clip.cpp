#include "media/input/ffmpeg/decoder_clip.h"

#include <memory>

namespace vantrell::media {

DecoderClip::DecoderClip(const std::string& path, IScriptEnvironment* env)
    : ReaderClip(std::make_unique<FfmpegReader>(path), env) {}

SourceClip* openDecoderClip(const std::string& path, IScriptEnvironment* env) {
  return new DecoderClip(path, env);
}

}  // namespace vantrell::media
