// vantrell: applies a script of the plug-in's functions to a video clip, in
// the frame server's place.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "host/host_environment.h"
#include "host/media/decoder_clip.h"
#include "host/media/sample_clip.h"
#include "host/media/y4m_writer.h"
#include "host/pixel_type.h"
#include "host/script/script_parser.h"
#include "host/signature.h"
#include "tools/vantrell/options.h"
#include "tools/vantrell/output_guard.h"
#include "tools/vantrell/pipeline.h"
#include "tools/vantrell/png_pictures.h"
#include "tools/vantrell/progress.h"
#include "tools/vantrell/run_policy.h"

namespace vantrell::tool {

namespace {

std::atomic<bool> gInterrupted{false};

extern "C" void onInterrupt(int sig) {
  gInterrupted = true;
  // A second signal ends the program at once.
  signal(sig, SIG_DFL);
}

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
    const std::string form = host::callForm(f.name, f.params);
    std::printf("  %-42s signature \"%s\"\n", form.c_str(), f.params.c_str());
  }
}

void printInfo(const VideoInfo& vi, bool countKnown) {
  std::printf("Width: %d\nHeight: %d\nPixel type: %s\n", vi.width, vi.height,
              host::pixelTypeName(vi).c_str());
  if (countKnown) {
    std::printf("Frames: %d\n", vi.num_frames);
  } else {
    std::printf("Frames: unknown until the input ends\n");
  }
  const double fps = vi.fps_denominator ? double(vi.fps_numerator) / vi.fps_denominator : 0;
  std::printf("Frame rate: %u/%u (%.3f fps)\n", vi.fps_numerator, vi.fps_denominator, fps);
}

// Frame `frame` given by option `what` must lie within a clip of `count`
// frames, when the count is known.
void checkWithinClip(const std::string& what, int frame, int count, bool known) {
  if (!known || frame < count) return;
  throw UsageError(what + " " + std::to_string(frame) + " is past the end of the clip (" +
                   std::to_string(count) + " frames, 0 to " + std::to_string(count - 1) + ")");
}

// The source the options name, with a tap on the frames of the PNG pictures.
struct Source {
  media::SourceClip* clip = nullptr;
  media::DecoderClip* decoder = nullptr;  // when the source is a file
  PClip head;                             // what the script applies to
};

Source openSource(const Options& o, host::HostEnvironment& env, PngPictures& pngs) {
  Source s;
  if (o.input.empty()) {
    s.clip = new media::SampleClip();
  } else {
    s.clip = s.decoder = new media::DecoderClip(o.input, &env);
  }
  s.head = s.clip;
  s.head = pngs.tap(s.head);
  return s;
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

  PngPictures pngs(o.pngs);
  const Source source = openSource(o, env, pngs);
  if (o.keyFinding.active()) return runKeyFinding(o.keyFinding, calls, env, *source.clip);
  const PClip clip = script::applyScript(env, source.head, calls);
  const VideoInfo vi = clip->GetVideoInfo();
  const bool known = source.clip->frameCountKnown();
  if (o.info) {
    printInfo(vi, known);
    return 0;
  }

  checkWithinClip("--start", o.start, vi.num_frames, known);
  checkWithinClip("--end", o.end, vi.num_frames, known);
  checkWithinClip("--png frame", pngs.lastFrame(), vi.num_frames, known);
  int end = o.end >= 0 ? o.end : known ? vi.num_frames - 1 : INT_MAX - 1;
  if (o.output.empty() && !pngs.empty() && o.end < 0) end = pngs.lastFrame();

  const RunShape shape = planRun(vi, o.threads);
  PipelineSettings settings;
  settings.start = o.start;
  settings.end = end;
  settings.threads = shape.threads;
  settings.inFlight = shape.inFlight;
  settings.interrupted = &gInterrupted;
  if (media::DecoderClip* decoder = source.decoder) {
    settings.ready = [decoder](int n) { return decoder->frameReady(n); };
    decoder->setWindow(shape.decodeWindow, shape.decodeAhead);
  }

  if (o.output == "-" && isatty(STDOUT_FILENO)) {
    throw RunError("standard output is a terminal; send the video to a file or a pipe");
  }
  std::optional<media::Y4mWriter> writer;
  if (!o.output.empty()) {
    writer.emplace(o.output, source.clip->fullRange(), source.clip->chromaSiting());
    if (o.stream == Options::Stream::kHeaderOnly) {
      writer->writeStreamHeader(vi);
      writer->finish();
      return 0;
    }
    if (o.stream == Options::Stream::kFramesOnly) writer->skipStreamHeader();
  }

  const bool showProgress = o.progress == Options::Progress::kOn ||
                            (o.progress == Options::Progress::kAuto && isatty(STDERR_FILENO));
  const bool totalKnown = known || o.end >= 0 || (!pngs.empty() && o.output.empty());
  Progress progress(showProgress, totalKnown ? end - o.start + 1 : -1);

  int delivered = 0;
  try {
    media::SourceClip* input = source.clip;
    delivered = runPipeline(
        clip, &env, settings, [input](int n) { return input->hasFrame(n); },
        [&](int n, const PVideoFrame& frame) {
          if (writer) writer->writeFrame(frame, vi);
          pngs.keepResult(n, frame);
          progress.frameDone();
        });
  } catch (...) {
    progress.breakLine();
    throw;
  }
  progress.finish();

  // From standard input the frame count is known only now.
  if (delivered == 0) {
    throw UsageError("--start " + std::to_string(o.start) + " is past the end of the clip");
  }
  if (o.end >= 0 && o.start + delivered - 1 < o.end) {
    throw UsageError("--end " + std::to_string(o.end) + " is past the end of the clip (" +
                     std::to_string(o.start + delivered) + " frames)");
  }
  pngs.writeAll(source.head->GetVideoInfo(), vi, source.clip->fullRange(), o.start + delivered);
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
    tool::refuseOutputsOverInput(options);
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
  } catch (const tool::UsageError& e) {
    std::fprintf(stderr, "vantrell: %s\n", tool::oneLine(e.what()).c_str());
    return 2;
  } catch (const script::ScriptError& e) {
    std::fprintf(stderr, "vantrell: script %s\n", tool::oneLine(e.what()).c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrell: %s\n", tool::oneLine(e.what()).c_str());
    return tool::gInterrupted ? 130 : 1;
  }
}
