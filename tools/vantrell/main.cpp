// vantrell: applies a script of the plug-in's functions to a video clip, in
// the frame server's place.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/host_environment.h"
#include "media/input/ffmpeg/module_loader.h"
#include "media/input/open_source.h"
#include "media/input/sample_clip.h"
#include "media/output/rgb_conversion.h"
#include "media/output/y4m_writer.h"
#include "script/script_parser.h"
#include "tools/vantrell/clip_description.h"
#include "tools/vantrell/key_commands.h"
#include "tools/vantrell/options.h"
#include "tools/vantrell/output_guard.h"
#include "tools/vantrell/pipeline.h"
#include "tools/vantrell/png_pictures.h"
#include "tools/vantrell/preview/preview.h"
#include "tools/vantrell/progress.h"
#include "tools/vantrell/report.h"
#include "tools/vantrell/run_policy.h"
#include "tools/vantrell/standard_streams.h"
#include "tools/vantrell/stop_signals.h"
#include "tools/vantrell/value_notes.h"

namespace vantrell::tool {

namespace {

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Frame `frame` given by option `what` must lie within a clip of `count`
// frames, when the count is known.
void checkWithinClip(const std::string& what, int frame, int count, bool known) {
  if (!known || frame < count) return;
  throw UsageError(what + " " + std::to_string(frame) + " is past the end of the clip (" +
                   std::to_string(count) + " frames, 0 to " + std::to_string(count - 1) + ")");
}

// What every mode starts from: the script, the plug-in loaded into the
// host, and the files the input reads, which no output may replace.
struct Session {
  explicit Session(const Options& options)
      : o(options),
        calls(o.hasScript ? script::parseScript(o.script) : std::vector<script::Call>()),
        pluginPath(o.plugin.empty() ? media::programLibrary("Vantrell.so") : o.plugin),
        description(env.LoadPlugin(pluginPath)),
        inputs(inputFiles(o)) {}

  const Options& o;
  const std::vector<script::Call> calls;
  host::HostEnvironment env;
  const std::string pluginPath;
  const std::string description;
  const std::vector<media::FileIdentity> inputs;
};

// The source the options name, with a tap on the frames of the PNG pictures
// when there are any.
struct Source {
  media::SourceClip* clip = nullptr;
  PClip head;  // what the script applies to
};

Source openSource(Session& s, PngPictures* pngs) {
  if (standardStreamClosed(inputDescriptor(s.o.input))) {
    throw RunError("cannot read standard input: it is closed");
  }
  Source source;
  source.clip = s.o.input.empty()
                    ? new media::SampleClip()
                    : media::openSource(s.o.input, &s.env, media::openWithFfmpegModule);
  source.head = pngs ? pngs->tap(source.clip) : PClip(source.clip);
  // Once, before any frame: what the filters make of values they take in part.
  for (const ValueNote& n : valueNotes(s.env, s.calls)) {
    std::fprintf(stderr, "vantrell: note: %s\n", n.text.c_str());
  }
  return source;
}

// The last frame of the run, once the range is checked against a clip of
// known length: --end, else the clip's last frame, else (with pictures
// alone) the last picture's.
int lastFrameOfRun(const Options& o, const VideoInfo& vi, bool known, const PngPictures& pngs) {
  checkWithinClip("--start", o.start, vi.num_frames, known);
  checkWithinClip("--end", o.end, vi.num_frames, known);
  checkWithinClip("--png frame", pngs.lastFrame(), vi.num_frames, known);
  if (o.end >= 0) return o.end;
  if (o.output.empty() && o.report.empty() && !pngs.empty()) return pngs.lastFrame();
  return known ? vi.num_frames - 1 : INT_MAX - 1;
}

// From a source of unknown length, the range is known to fit only once the
// run has ended. Throws UsageError.
void checkRangeDelivered(const Options& o, int delivered) {
  if (delivered == 0) {
    throw UsageError("--start " + std::to_string(o.start) + " is past the end of the clip");
  }
  if (o.end >= 0 && o.start + delivered - 1 < o.end) {
    throw UsageError("--end " + std::to_string(o.end) + " is past the end of the clip (" +
                     std::to_string(o.start + delivered) + " frames)");
  }
}

// Without -o, only the pictures' frames are pulled, in order, each reached
// by a seek where the source can. Returns the frames the clip was seen to
// hold, for the message of a picture past its end.
int pullPictureFrames(const PClip& clip, host::HostEnvironment& env, media::SourceClip& source,
                      const PngPictures& pngs) {
  for (int n : pngs.frames()) {
    if (!source.hasFrame(n)) return media::framesUpTo(source, n);
    clip->GetFrame(n, &env);
  }
  return clip->GetVideoInfo().num_frames;
}

std::unique_ptr<media::Y4mWriter> openWriter(const Options& o, media::SourceClip& source,
                                             const std::vector<media::FileIdentity>& inputs) {
  if (o.output.empty()) return nullptr;
  const std::string name = outputName(o);
  if (standardStreamClosed(o.outputFd)) throw RunError("cannot write " + name + ": it is closed");
  if (o.outputFd >= 0 && isatty(o.outputFd)) {
    throw RunError(name + " is a terminal; send the video to a file or a pipe");
  }
  auto writer =
      o.outputFd >= 0
          ? std::make_unique<media::Y4mWriter>(o.outputFd, name, source.description(), inputs)
          : std::make_unique<media::Y4mWriter>(o.output, source.description(), inputs);
  if (o.stream == Options::Stream::kFramesOnly) writer->skipStreamHeader();
  return writer;
}

// The threads and windows of a run over frames start..end, with the source
// told how far ahead to read.
PipelineSettings planPipeline(const Options& o, int end, media::SourceClip* source,
                              const VideoInfo& vi, size_t filters) {
  const RunShape shape = planRun(vi, o.threads, {static_cast<int>(filters), source->readsAhead()});
  PipelineSettings settings;
  settings.start = o.start;
  settings.end = end;
  settings.threads = shape.threads;
  settings.inFlight = shape.inFlight;
  settings.interrupted = &stopRequested();
  // A source read at positions by the workers themselves has no readiness
  // to wait for, and the turn passes on.
  if (source->readsAhead()) settings.ready = [source](int n) { return source->frameReady(n); };
  source->setWindow(shape.decodeWindow, shape.decodeAhead);
  return settings;
}

int listFunctions(Session& s) {
  printList(s.env, s.pluginPath, s.description);
  return 0;
}

int findKey(Session& s) {
  const Source source = openSource(s, nullptr);
  return runKeyFinding(s.o.keyFinding, s.calls, s.env, *source.clip, s.inputs);
}

int servePreview(Session& s) {
  const Source source = openSource(s, nullptr);
  return preview::runPreview({s.o.script, s.o.input, s.o.listen, s.o.port}, s.env, source.head,
                             *source.clip, stopRequested());
}

// The script applied to the source, with the pictures' and the report's
// taps, and the range it runs over.
struct Chain {
  explicit Chain(Session& s)
      : pngs(s.o.pngs, s.inputs),
        report(s.o.report.empty() || s.o.info ? nullptr
                                              : std::make_unique<Report>(s.o.report, s.inputs)) {
    if (report) report->chooseKeyCall(s.calls, s.env);
    // Before the input is read or -o is touched.
    if (!s.o.info) pngs.checkWritable();
    if (report) report->checkWritable();
    source = openSource(s, &pngs);
    clip = pngs.tapResult(report ? report->apply(s.env, source.head, s.calls, s.o.start)
                                 : script::applyScript(s.env, source.head, s.calls));
    vi = clip->GetVideoInfo();
    known = source.clip->frameCountKnown();
    end = lastFrameOfRun(s.o, vi, known, pngs);
  }

  PngPictures pngs;
  std::unique_ptr<Report> report;
  Source source;
  PClip clip;
  VideoInfo vi;
  bool known = false;
  int end = 0;
};

int describeResult(Session& s) {
  const Chain c(s);
  printInfo(c.vi, c.known, s.o.start, c.end, c.source.clip->description());
  return 0;
}

// Without -o or --report: the pictures' frames alone.
int writePictures(Session& s) {
  Chain c(s);
  const int frames = pullPictureFrames(c.clip, s.env, *c.source.clip, c.pngs);
  c.pngs.writeAll(c.source.head->GetVideoInfo(), c.vi, media::coloursOf(*c.source.clip), frames);
  return 0;
}

int writeStreamHeader(Session& s) {
  const Chain c(s);
  const std::unique_ptr<media::Y4mWriter> writer = openWriter(s.o, *c.source.clip, s.inputs);
  writer->writeStreamHeader(c.vi);
  writer->finish();
  return 0;
}

// Every frame of the range through the script, to -o, the pictures and the
// report.
int filterRange(Session& s) {
  const Options& o = s.o;
  Chain c(s);
  PipelineSettings settings =
      planPipeline(o, c.end, c.source.clip, c.vi, s.calls.size() + (c.report ? 1 : 0));
  const std::unique_ptr<media::Y4mWriter> writer = openWriter(o, *c.source.clip, s.inputs);

  const bool showProgress = o.progress == Options::Progress::kOn ||
                            (o.progress == Options::Progress::kAuto && isatty(STDERR_FILENO));
  Progress progress(showProgress, c.known || o.end >= 0 ? c.end - o.start + 1 : -1);

  int delivered = 0;
  try {
    media::SourceClip* input = c.source.clip;
    const VideoInfo& vi = c.vi;
    delivered = runPipeline(
        c.clip, &s.env, settings, [input](int n) { return input->hasFrame(n); },
        [&](int, const PVideoFrame& frame) {
          if (writer) writer->writeFrame(frame, vi);
          progress.frameDone();
        });
  } catch (...) {
    progress.breakLine();
    throw;
  }
  progress.finish();

  try {
    checkRangeDelivered(o, delivered);
    c.pngs.checkReached(o.start + delivered);
  } catch (const UsageError& e) {
    if (!writer || delivered == 0 || !writer->inPlace()) throw;
    throw RunError(std::string(e.what()) + "; its length was known only at its end, after frames " +
                   std::to_string(o.start) + " to " + std::to_string(o.start + delivered - 1) +
                   " were written to " + outputName(o));
  }
  c.pngs.writeAll(c.source.head->GetVideoInfo(), c.vi, media::coloursOf(*c.source.clip),
                  o.start + delivered);
  if (c.report) c.report->write(delivered);
  if (writer) writer->finish();
  return 0;
}

// One function a mode; each returns the exit status.
int run(const Options& o) {
  Session s(o);
  if (o.list) return listFunctions(s);
  if (o.keyFinding.active()) return findKey(s);
  if (o.preview) return servePreview(s);
  if (o.info) return describeResult(s);
  if (o.output.empty() && o.report.empty() && !o.pngs.empty()) return writePictures(s);
  if (o.stream == Options::Stream::kHeaderOnly) return writeStreamHeader(s);
  return filterRange(s);
}

}  // namespace

}  // namespace vantrell::tool

int main(int argc, char** argv) {
  using namespace vantrell;
  tool::holdStandardStreams();
  tool::Options options;
  try {
    options = tool::parseOptions(argc, argv);
    tool::refuseOutputsOverInput(options);
    tool::refuseRepeatedOutputs(options);
    tool::refuseMisnamedOutputs(options);
  } catch (const tool::UsageError& e) {
    std::fprintf(stderr, "vantrell: %s\n", tool::oneLine(e.what()).c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(tool::usageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("vantrell %s\n", tool::kVersion);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit, a write fails with EFBIG, said like a full disk.
  signal(SIGXFSZ, SIG_IGN);
  tool::keepFrameMemory();
  try {
    tool::catchStopSignals();
    return tool::run(options);
  } catch (const tool::UsageError& e) {
    std::fprintf(stderr, "vantrell: %s\n", tool::oneLine(e.what()).c_str());
    return 2;
  } catch (const script::ScriptError& e) {
    std::fprintf(stderr, "vantrell: script %s\n", tool::oneLine(e.what()).c_str());
    return 2;
  } catch (const std::exception& e) {
    // Whatever failed once the run was interrupted failed of that.
    const bool interrupted = tool::stopRequested();
    std::fprintf(stderr, "vantrell: %s\n",
                 interrupted ? "interrupted" : tool::oneLine(e.what()).c_str());
    return interrupted ? 130 : 1;
  }
}
