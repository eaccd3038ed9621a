#include "media/input/open_source.h"

#include <unistd.h>

#include "media/common/interrupt.h"
#include "media/input/y4m_reader.h"

namespace vantrell::media {

SourceClip* openSource(const std::string& path, IScriptEnvironment* env,
                       DecoderOpener openDecoder) {
  // Opening waits on input: a FIFO's writer, a pipe's first bytes.
  const WakeOnInterrupt wake;
  OpenedInput input(path);
  if (input.looksLikeY4m() && !input.otherY4mFormat()) return new Y4mClip(path, input, env);
  if (!input.isFifo() || path == "-") return openDecoder(path, env);
  // FFmpeg reads the FIFO through the descriptor, which nothing has read
  // from yet; it stays open with the clip, for the life of the process.
  const int fd = input.release();
  const std::string url = "pipe:" + std::to_string(fd);
  try {
    return openDecoder(url, env);
  } catch (const MediaError& e) {
    ::close(fd);
    // Told of the path the user gave, not of the descriptor.
    std::string text = e.what();
    const std::string named = inputName(url), name = inputName(path);
    for (size_t at = 0; (at = text.find(named, at)) != std::string::npos; at += name.size()) {
      text.replace(at, named.size(), name);
    }
    throw MediaError(text);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace vantrell::media
