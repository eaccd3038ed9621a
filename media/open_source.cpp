/*
 * Chooses a clip by the input's first bytes: Y4mClip for a YUV4MPEG2 signature, otherwise
 * openDecoder's.
 */
#include "media/open_source.h"

#include "media/y4m_reader.h"

namespace vantrell::media {

SourceClip* openSource(const std::string& path, IScriptEnvironment* env,
                       DecoderOpener openDecoder) {
  if (looksLikeY4m(path)) return new Y4mClip(path, env);
  return openDecoder(path, env);
}

}  // namespace vantrell::media
