// vantrell: applies a script of the plug-in's functions to a video clip, in
// the frame server's place.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/host_environment.h"
#include "host/media/decoder_clip.h"
#include "host/media/png_writer.h"
#include "host/media/sample_clip.h"
#include "host/media/y4m_writer.h"
#include "host/script/script_parser.h"
#include "tools/vantrell/options.h"
#include "tools/vantrell/pipeline.h"
#include "tools/vantrell/preview/preview.h"
#include "tools/vantrell/progress.h"

namespace vantrell::tool {

namespace {

std::atomic<bool> gInterrupted{false};

constexpr long long kMemoryBudget = 1LL << 30;
// Frames decoded before they are asked for, so that decoding goes on while
// the filters run.
constexpr int kDecodeAhead = 2;

// Frames and FFmpeg's packets are a few megabytes each, freed and allocated
// again for every frame. By default the allocator maps such blocks afresh
// or gives their pages back to the kernel at each free, so every frame
// would be written into new, uncached pages.
void keepFrameMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMemoryBudget));
}

extern "C" void onInterrupt(int sig) {
  gInterrupted = true;
  // A second signal ends the program at once.
  signal(sig, SIG_DFL);
}

// Keeps a handle on one source frame as the filters pull it, for the PNG
// picture. A filter that changes its source in place then works on a copy.
class TapClip : public GenericVideoFilter {
 public:
  TapClip(const PClip& child, int frame) : GenericVideoFilter(child), frame_(frame) {}

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame f = child->GetFrame(n, env);
    if (n == frame_) {
      std::lock_guard<std::mutex> lock(mutex_);
      kept_ = f;
    }
    return f;
  }

  PVideoFrame take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(kept_);
  }

 private:
  int frame_;
  std::mutex mutex_;
  PVideoFrame kept_;
};

std::string besideProgram(const std::string& name) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void printList(const host::HostEnvironment& env, const std::string& path,
               const std::string& description) {
  std::printf("%s: %s\n", path.c_str(), description.c_str());
  for (const host::FunctionEntry& f : env.Functions()) {
    std::string form = f.name + "(";
    for (size_t i = 0; i < f.params.size(); ++i) {
      static const char* const kinds[] = {"clip", "int", "bool", "float", "string"};
      const std::string letters = "cibfs";
      const size_t k = letters.find(f.params[i]);
      form += (i ? ", " : "") + std::string(k == std::string::npos ? "value" : kinds[k]);
    }
    form += ")";
    std::printf("  %-42s signature \"%s\"\n", form.c_str(), f.params.c_str());
  }
}

void printInfo(const VideoInfo& vi, bool countKnown) {
  std::printf("Width: %d\nHeight: %d\nPixel type: %s\n", vi.width, vi.height,
              media::pixelTypeName(vi).c_str());
  if (countKnown) {
    std::printf("Frames: %d\n", vi.num_frames);
  } else {
    std::printf("Frames: unknown until the input ends\n");
  }
  const double fps = vi.fps_denominator ? double(vi.fps_numerator) / vi.fps_denominator : 0;
  std::printf("Frame rate: %u/%u (%.3f fps)\n", vi.fps_numerator, vi.fps_denominator, fps);
}

int run(const Options& o) {
  const std::vector<script::Call> calls =
      o.hasScript ? script::parseScript(o.script) : std::vector<script::Call>();

  host::HostEnvironment env;
  const std::string pluginPath = o.plugin.empty() ? besideProgram("Vantrell.so") : o.plugin;
  const std::string description = env.LoadPlugin(pluginPath);
  if (o.list) {
    printList(env, pluginPath, description);
    return 0;
  }

  media::SourceClip* source = nullptr;
  media::DecoderClip* decoder = nullptr;
  PClip sourceClip;
  if (o.input.empty()) {
    source = new media::SampleClip();
  } else {
    source = decoder = new media::DecoderClip(o.input, &env);
  }
  sourceClip = source;
  if (o.keyFinding.active()) return runKeyFinding(o.keyFinding, calls, env, *source);
  if (o.preview) {
    return preview::runPreview({o.script, o.input, o.listen, o.port}, env, sourceClip, *source,
                               gInterrupted);
  }
  TapClip* tap = nullptr;
  if (o.pngFrame >= 0) {
    tap = new TapClip(sourceClip, o.pngFrame);
    sourceClip = tap;
  }
  const PClip clip = script::applyScript(env, sourceClip, calls);
  const VideoInfo vi = clip->GetVideoInfo();
  const bool known = source->frameCountKnown();
  if (o.info) {
    printInfo(vi, known);
    return 0;
  }

  const int count = vi.num_frames;
  const std::string frames = std::to_string(count) + " frames, 0 to " + std::to_string(count - 1);
  if (known && o.start >= count) {
    throw RunError("--start " + std::to_string(o.start) + " is past the end of the clip (" +
                   frames + ")");
  }
  if (known && o.end >= count) {
    throw RunError("--end " + std::to_string(o.end) + " is past the end of the clip (" + frames +
                   ")");
  }
  if (known && o.pngFrame >= count) {
    throw RunError("--png frame " + std::to_string(o.pngFrame) + " is past the end of the clip (" +
                   frames + ")");
  }
  int end = o.end >= 0 ? o.end : known ? count - 1 : INT_MAX - 1;
  if (o.output.empty() && o.pngFrame >= 0 && o.end < 0) end = o.pngFrame;

  // Each frame in flight may hold a source, a result and a frame between
  // filters; huge frames get fewer threads, so memory stays within a budget.
  const long long frameBytes = 4LL * std::max(vi.width, 1) * std::max(vi.height, 1);
  const int affordable = static_cast<int>(std::clamp(kMemoryBudget / (3 * frameBytes), 2LL, 256LL));
  int threads = o.threads > 0 ? o.threads
                              : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  threads = std::min(threads, std::max(1, affordable - 2));
  PipelineSettings settings;
  settings.start = o.start;
  settings.end = end;
  settings.threads = threads;
  settings.inFlight = std::min(threads + 2, affordable);
  settings.interrupted = &gInterrupted;
  if (decoder) settings.ready = [decoder](int n) { return decoder->frameReady(n); };
  if (decoder) decoder->setWindow(settings.inFlight + kDecodeAhead, kDecodeAhead);

  if (o.output == "-" && isatty(STDOUT_FILENO)) {
    throw RunError("standard output is a terminal; send the video to a file or a pipe");
  }
  std::optional<media::Y4mWriter> writer;
  if (!o.output.empty()) writer.emplace(o.output, source->fullRange(), source->chromaSiting());

  const bool showProgress = o.progress == Options::Progress::kOn ||
                            (o.progress == Options::Progress::kAuto && isatty(STDERR_FILENO));
  const bool totalKnown = known || o.end >= 0 || (o.pngFrame >= 0 && o.output.empty());
  Progress progress(showProgress, totalKnown ? end - o.start + 1 : -1);

  PVideoFrame pngResult;
  int delivered = 0;
  try {
    delivered = runPipeline(
        clip, &env, settings, [source](int n) { return source->hasFrame(n); },
        [&](int n, const PVideoFrame& frame) {
          if (writer) writer->writeFrame(frame, vi);
          if (n == o.pngFrame) pngResult = frame;
          progress.frameDone();
        });
  } catch (...) {
    progress.breakLine();
    throw;
  }
  progress.finish();

  if (delivered == 0) {
    throw RunError("the clip has no frames from --start " + std::to_string(o.start));
  }
  if (o.pngFrame >= 0) {
    if (!pngResult) {
      throw RunError("--png frame " + std::to_string(o.pngFrame) +
                     " is past the end of the clip (" + std::to_string(o.start + delivered) +
                     " frames)");
    }
    media::writeSideBySidePng(o.pngPath, tap->take(), sourceClip->GetVideoInfo(), pngResult, vi,
                              source->fullRange());
  }
  if (writer) writer->finish();
  return 0;
}

}  // namespace

}  // namespace vantrell::tool

int main(int argc, char** argv) {
  using namespace vantrell;
  tool::Options options;
  try {
    options = tool::parseOptions(argc, argv);
  } catch (const tool::UsageError& e) {
    std::fprintf(stderr, "vantrell: %s\n", tool::oneLine(e.what()).c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(tool::kUsage, stdout);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, tool::onInterrupt);
  signal(SIGTERM, tool::onInterrupt);
  tool::keepFrameMemory();
  media::quietFfmpegLog();
  try {
    return tool::run(options);
  } catch (const script::ScriptError& e) {
    std::fprintf(stderr, "vantrell: script %s\n", tool::oneLine(e.what()).c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrell: %s\n", tool::oneLine(e.what()).c_str());
    return tool::gInterrupted ? 130 : 1;
  }
}
