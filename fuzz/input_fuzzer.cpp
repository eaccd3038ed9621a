// The program's input path from fuzzed files: whatever FFmpeg makes of the
// bytes (damaged headers, absurd sizes, truncated frames, garbage), opening
// the file and pulling its first frames ends in frames of the size the clip
// reports or in one clear line of error. Memory stays bounded: libFuzzer's
// -rss_limit_mb and -malloc_limit_mb turn a blow-up into a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/media/decoder_clip.h"

namespace {

using vantrell::fuzz::expectOneLine;
using vantrell::fuzz::finding;

constexpr int kFramesPulled = 6;

const std::string& inputPath() {
  static const std::string path = [] {
    vantrell::media::quietFfmpegLog();
    std::atexit([] { unlink(inputPath().c_str()); });
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/vantrell-input-fuzz-" + std::to_string(getpid());
  }();
  return path;
}

void writeInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(inputPath().c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    finding("cannot write the input file " + inputPath());
  }
}

void pullFrames(vantrell::media::DecoderClip& clip, IScriptEnvironment* env) {
  const VideoInfo vi = clip.GetVideoInfo();
  if (!vi.IsYV12() && !vi.IsRGB24() && !vi.IsRGB32()) finding("a clip of an unexpected format");
  for (int n = 0; n < kFramesPulled && clip.hasFrame(n); ++n) {
    const PVideoFrame frame = clip.GetFrame(n, env);
    if (!frame || frame->GetHeight() != vi.height ||
        frame->GetRowSize() != vi.width * (vi.IsRGB32()   ? 4
                                           : vi.IsRGB24() ? 3
                                                          : 1)) {
      finding("frame " + std::to_string(n) + " differs from the clip's description");
    }
  }
  // A frame asked for again makes the clip read the file from its start.
  if (clip.hasFrame(0)) clip.GetFrame(0, env);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  writeInput(data, size);
  // A fresh host each time: its frame pool keeps every frame size it saw.
  vantrell::host::HostEnvironment env;
  try {
    vantrell::media::DecoderClip clip(inputPath(), &env);
    pullFrames(clip, &env);
  } catch (const vantrell::media::MediaError& e) {
    expectOneLine("MediaError", e.what());
  } catch (const AvisynthError& e) {
    expectOneLine("AvisynthError", e.msg());
  } catch (const std::exception& e) {
    finding(std::string("an exception the program does not expect: ") + e.what());
  }
  return 0;
}
