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
#include "host/media/open_source.h"
#include "host/media/sample_clip.h"
#include "host/media/y4m_reader.h"
#include "host/media/y4m_writer.h"
#include "host/pixel_type.h"
#include "host/script/script_parser.h"
#include "host/signature.h"
#include "tools/vantrell/options.h"
#include "tools/vantrell/output_guard.h"
#include "tools/vantrell/pipeline.h"
#include "tools/vantrell/png_pictures.h"
#include "tools/vantrell/preview/preview.h"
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

const char* fieldOrderName(const VideoInfo& vi, media::FieldOrder source) {
  if (vi.IsTFF()) return "top field first";
  if (vi.IsBFF()) return "bottom field first";
  return source == media::FieldOrder::kUnknown ? "unknown" : "progressive";
}

const char* sitingName(const std::string& siting) {
  if (siting == "420mpeg2") return "420mpeg2 (left)";
  if (siting == "420paldv") return "420paldv (top left)";
  return "420jpeg (centred)";
}

// The frames start..end that a run would give; `end` is INT_MAX - 1 when it
// is the end of an input of unknown length.
void printInfo(const VideoInfo& vi, bool countKnown, int start, int end,
               const media::SourceDescription& source) {
  std::printf("Width: %d\nHeight: %d\nPixel type: %s\n", vi.width, vi.height,
              host::pixelTypeName(vi).c_str());
  const bool whole = start == 0 && countKnown && end == vi.num_frames - 1;
  if (whole) {
    std::printf("Frames: %d\n", vi.num_frames);
  } else if (countKnown) {
    std::printf("Frames: %d (%d to %d of %d)\n", end - start + 1, start, end, vi.num_frames);
  } else if (end < INT_MAX - 1) {
    std::printf("Frames: %d (%d to %d, if the input holds them)\n", end - start + 1, start, end);
  } else if (start > 0) {
    std::printf("Frames: from %d, unknown until the input ends\n", start);
  } else {
    std::printf("Frames: unknown until the input ends\n");
  }
  const double fps = vi.fps_denominator ? double(vi.fps_numerator) / vi.fps_denominator : 0;
  std::printf("Frame rate: %u/%u (%.3f fps)\n", vi.fps_numerator, vi.fps_denominator, fps);
  if (source.aspectNumerator > 0 && source.aspectDenominator > 0) {
    std::printf("Sample aspect ratio: %d:%d\n", source.aspectNumerator, source.aspectDenominator);
  } else {
    std::printf("Sample aspect ratio: unknown\n");
  }
  std::printf("Field order: %s\n", fieldOrderName(vi, source.fieldOrder));
  if (!vi.IsYV12()) return;
  std::printf("Colour range: %s\n", source.fullRange ? "full (0-255)" : "limited (16-235)");
  if (source.matrix) std::printf("Matrix: %s\n", source.matrix);
  std::printf("Chroma siting: %s\n", sitingName(source.chromaSiting));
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
  PClip head;  // what the script applies to
};

Source openSource(const Options& o, host::HostEnvironment& env, PngPictures& pngs) {
  Source s;
  s.clip = o.input.empty() ? new media::SampleClip() : media::openSource(o.input, &env);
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
  if (o.preview) {
    return preview::runPreview({o.script, o.input, o.listen, o.port}, env, source.head,
                               *source.clip, gInterrupted);
  }
  const PClip clip = script::applyScript(env, source.head, calls);
  const VideoInfo vi = clip->GetVideoInfo();
  const bool known = source.clip->frameCountKnown();
  checkWithinClip("--start", o.start, vi.num_frames, known);
  checkWithinClip("--end", o.end, vi.num_frames, known);
  checkWithinClip("--png frame", pngs.lastFrame(), vi.num_frames, known);
  int end = o.end >= 0 ? o.end : known ? vi.num_frames - 1 : INT_MAX - 1;
  if (o.output.empty() && !pngs.empty() && o.end < 0) end = pngs.lastFrame();
  if (o.info) {
    printInfo(vi, known, o.start, end, source.clip->description());
    return 0;
  }

  auto* y4m = dynamic_cast<media::Y4mClip*>(source.clip);
  auto* decoder = dynamic_cast<media::DecoderClip*>(source.clip);
  const RunShape shape = planRun(
      vi, o.threads, {static_cast<int>(calls.size()), decoder || (y4m && !y4m->positioned())});
  PipelineSettings settings;
  settings.start = o.start;
  settings.end = end;
  settings.threads = shape.threads;
  settings.inFlight = shape.inFlight;
  settings.interrupted = &gInterrupted;
  if (decoder) {
    settings.ready = [decoder](int n) { return decoder->frameReady(n); };
    decoder->setWindow(shape.decodeWindow, shape.decodeAhead);
  }
  // A Y4M stream has no reader of its own: the worker that asks for a frame
  // reads it, so there is no readiness to wait for, and the turn passes on.
  if (y4m) y4m->setWindow(shape.decodeWindow);

  if (o.output == "-" && isatty(STDOUT_FILENO)) {
    throw RunError("standard output is a terminal; send the video to a file or a pipe");
  }
  std::optional<media::Y4mWriter> writer;
  if (!o.output.empty()) {
    writer.emplace(o.output, source.clip->description());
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
    tool::refuseRepeatedOutputs(options);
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
