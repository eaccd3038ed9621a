// The program's input path from fuzzed files: whatever FFmpeg or the
// program's own YUV4MPEG2 reader makes of the bytes (damaged headers, absurd
// sizes, truncated frames, garbage), opening the file and pulling its first
// frames ends in frames of the size the clip reports or in one clear line of
// error. A frame both readers give has the same bytes from each. Memory stays bounded: libFuzzer's
// -rss_limit_mb and -malloc_limit_mb turn a blow-up into a finding.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/memory_clip.h"
#include "media/input/ffmpeg/decoder_clip.h"
#include "media/input/y4m_reader.h"

namespace {

using vantrell::fuzz::expectOneLine;
using vantrell::fuzz::finding;

constexpr int kFramesPulled = 6;

// The input file and the indexes kept for it, in a folder of this process's own
// under TMPDIR (or /dev/shm, else /tmp), removed at exit.
const std::string& inputPath() {
  static const std::string path = [] {
    vantrell::media::quietFfmpegLog();
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string folder = dir + "/vantrell-input-fuzz-XXXXXX";
    if (!mkdtemp(folder.data())) finding("cannot make a folder in " + dir);
    static std::string made;
    made = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    return folder + "/input";
  }();
  return path;
}

void writeInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(inputPath().c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    finding("cannot write the input file " + inputPath());
  }
}

using Frames = std::vector<vantrell::host::PlaneData>;

Frames pullFrames(vantrell::media::SourceClip& clip, IScriptEnvironment* env) {
  Frames frames;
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
    frames.push_back(vantrell::host::readPlanes(frame, vi));
  }
  // A frame asked for again is reached by a seek, or by reading from the start.
  if (clip.hasFrame(0)) clip.GetFrame(0, env);
  return frames;
}

// The frames read in order, asked for again out of order in a fresh clip:
// the last one first, then those read, in an order drawn from `seed`.
template <typename Clip>
void checkSeeks(const Frames& inOrder, uint32_t seed, IScriptEnvironment* env) {
  Clip clip(inputPath(), env);
  const VideoInfo vi = clip.GetVideoInfo();
  if (clip.frameCountKnown() && vi.num_frames > 0) clip.GetFrame(vi.num_frames - 1, env);
  std::vector<int> order(inOrder.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  for (size_t i = order.size(); i > 1; --i) {
    seed = seed * 1103515245u + 12345u;
    std::swap(order[i - 1], order[(seed >> 16) % i]);
  }
  for (int n : order) {
    if (vantrell::host::readPlanes(clip.GetFrame(n, env), vi).y != inOrder[n].y) {
      finding("frame " + std::to_string(n) + " reached by a seek differs from the frame read in order");
    }
  }
}

template <typename Clip>
Frames readWith(uint32_t seed, IScriptEnvironment* env) {
  Frames frames;
  try {
    Clip clip(inputPath(), env);
    frames = pullFrames(clip, env);
    checkSeeks<Clip>(frames, seed, env);
  } catch (const vantrell::media::MediaError& e) {
    expectOneLine("MediaError", e.what());
  } catch (const AvisynthError& e) {
    expectOneLine("AvisynthError", e.msg());
  } catch (const std::exception& e) {
    finding(std::string("an exception the program does not expect: ") + e.what());
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  writeInput(data, size);
  // A fresh host each time: its frame pool keeps every frame size it saw.
  vantrell::host::HostEnvironment env;
  uint32_t seed = 0;
  for (size_t i = 0; i < size && i < 4; ++i) seed = seed << 8 | data[size - 1 - i];
  const Frames ffmpeg = readWith<vantrell::media::DecoderClip>(seed, &env);
  const Frames own = readWith<vantrell::media::Y4mClip>(seed, &env);
  for (size_t n = 0; n < std::min(ffmpeg.size(), own.size()); ++n) {
    if (ffmpeg[n].y != own[n].y || ffmpeg[n].u != own[n].u || ffmpeg[n].v != own[n].v) {
      finding("frame " + std::to_string(n) + " differs between FFmpeg's and the own Y4M reader");
    }
  }
  return 0;
}
