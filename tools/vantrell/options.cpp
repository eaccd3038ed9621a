#include "tools/vantrell/options.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tools/vantrell/addresses.h"
#include "tools/vantrell/report.h"

namespace vantrell::tool {

const char kUsage[] =
    "usage: vantrell [options] SCRIPT\n"
    "\n"
    "Applies SCRIPT, a chain of the plug-in's functions such as\n"
    "'Osmerin(99, 110, 82, 24, 14).Vantrell(99, 110, 82, 24, 14)', to a video clip.\n"
    "Function names are looked up without regard to case (osmerin is Osmerin).\n"
    "Arguments are integers: decimal, or hexadecimal as $FF0000 or 0xFF0000.\n"
    "A script chains at most 256 calls.\n"
    "\n"
    "options:\n"
    "  -i PATH          input video, any file FFmpeg reads ('-' for standard input);\n"
    "                   default: the built-in green-screen sample, 640x360, 100 frames\n"
    "  -o PATH          write the result as YUV4MPEG2 ('-' for standard output);\n"
    "                   without it, frames are computed and dropped\n"
    "  --no-header      write the frames to -o without the stream header, so that\n"
    "                   runs over ranges of one clip can be joined (see --header-only)\n"
    "  --header-only    write only the stream header to -o; exit\n"
    "  --png N:FILE     write frame N as a PNG picture, source and result side by side;\n"
    "                   may be given several times; without -o, only these frames\n"
    "                   are read and computed\n"
    "  --report FILE    write the share of every frame that the script's key call (the\n"
    "                   last Vantrell, else the last Osmerin or RGBOsmerin) keys: a\n"
    "                   table (FILE.csv) or a plot with the worst frames' masks\n"
    "                   (FILE.png), in the same pass as -o\n"
    "  --info           print the result's size, pixel type, the frames --start and\n"
    "                   --end choose, rate, sample aspect ratio, field order, and for\n"
    "                   YUV its range, matrix (when known) and chroma siting; exit\n"
    "  --list           print the plug-in's functions and description; exit\n"
    "  --start N        first frame (default 0)\n"
    "  --end N          last frame, inclusive (default: the last one)\n"
    "  --threads N      frames computed at once (default: by the script and the input,\n"
    "                   up to the CPUs this program may use)\n"
    "  --progress       show progress on standard error (default when it is a terminal)\n"
    "  --no-progress    do not show progress\n"
    "  --plugin PATH    the plug-in library (default: Vantrell.so in ../lib/vantrell\n"
    "                   from this program's folder, else beside this program)\n"
    "  --pick X,Y,W,H   print statistics of a backdrop rectangle of the source and its\n"
    "                   calls, then those that key the backdrop of its colour over the\n"
    "                   range; the last line is the Vantrell call alone\n"
    "  --suggest-key    find the backdrop by itself over the range; print as --pick does\n"
    "  --frame N        --pick and --suggest-key measure frame N alone (the rectangle's\n"
    "                   frame is --frame, else --start)\n"
    "  --sheet N:FILE   write a PNG of frame N's masks under tolerances from half to\n"
    "                   twice those of --pick, --suggest-key, the SCRIPT or a suggestion;\n"
    "                   may be given several times\n"
    "  --preview        serve a page to tune the script on in a browser, on\n"
    "                   127.0.0.1; prints the address to open; runs until Ctrl-C,\n"
    "                   then prints the last script that worked\n"
    "  --port P         the preview's port (default: a free one)\n"
    "  --listen ADDR    the preview's address, instead of 127.0.0.1 (the page still\n"
    "                   needs the token it prints)\n"
    "  -h, --help       show this text\n"
    "  --version        print the program's version; exit\n"
    "\n"
    "Exit status:\n"
    "  0    success\n"
    "  2    the command line cannot be right for this clip: an unknown option, a bad\n"
    "       value or script, a frame (--start, --end, --png, --frame, --sheet) past\n"
    "       the end of the clip, a --pick rectangle outside the frame, an output that\n"
    "       is the input file or is named for another format, two outputs to one\n"
    "       file; nothing is written\n"
    "  1    the run failed on something it met: a file that cannot be read or\n"
    "       written, a damaged input, an input in a pixel format the filters\n"
    "       refuse (all but 8-bit planar 4:2:0), a full disk; or\n"
    "       the range did not fit a clip whose length was known only at its end,\n"
    "       after frames were written (to standard output, a pipe or a device)\n"
    "  130  interrupted\n";

const char kVersion[] = VANTRELL_VERSION;

std::optional<int> wholeNumber(const std::string& text, int low, int high) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < low || v > high) return std::nullopt;
  return static_cast<int>(v);
}

int parseInt(const std::string& option, const std::string& text, int low, int high) {
  const std::optional<int> v = wholeNumber(text, low, high);
  if (!v) {
    throw UsageError(option + " needs a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", got \"" + text + "\"");
  }
  return *v;
}

std::optional<FrameFile> splitFrameFile(const std::string& value) {
  const size_t colon = value.find(':');
  if (colon == std::string::npos || colon + 1 == value.size()) return std::nullopt;
  return FrameFile{value.substr(0, colon), value.substr(colon + 1)};
}

UsageError frameFileError(const std::string& option, const std::string& example,
                          const std::string& value) {
  return UsageError(option + " needs N:FILE, e.g. " + option + " " + example + "; got \"" + value +
                    "\"");
}

void checkFrameChosen(const std::string& named, int n, int start, int end) {
  if (n < start || (end >= 0 && n > end)) {
    throw UsageError(named + "frame " + std::to_string(n) +
                     " is outside the frames chosen by --start and --end");
  }
}

Options parseOptions(int argc, const char* const* argv) {
  Options o;
  bool seenInput = false, seenOutput = false, onlyOperands = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (onlyOperands || arg == "-" || arg.empty() || arg[0] != '-') {
      if (o.hasScript) throw UsageError("more than one SCRIPT given: \"" + arg + "\"");
      o.script = arg;
      o.hasScript = true;
      continue;
    }
    if (arg == "--") {
      onlyOperands = true;
      continue;
    }
    std::string value;
    bool inlineValue = false;
    if (arg.compare(0, 2, "--") == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    auto needValue = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    auto noValue = [&]() {
      if (inlineValue) throw UsageError(arg + " takes no value");
    };
    if (arg == "-i" || arg == "--input") {
      if (seenInput) throw UsageError("more than one input given");
      o.input = needValue();
      if (o.input.empty()) throw UsageError(arg + " needs a path");
      seenInput = true;
    } else if (arg == "-o" || arg == "--output") {
      if (seenOutput) throw UsageError("more than one output given");
      o.output = needValue();
      refuseProtocols(arg, "output", o.output);
      if (o.output == "-") o.outputFd = STDOUT_FILENO;
      if (protocolOf(o.output) == "pipe") {
        o.outputFd = pipeDescriptor(o.output.substr(5), STDOUT_FILENO);
        if (o.outputFd < 0) throw UsageError(arg + " '" + o.output + "' names no descriptor");
      }
      if (protocolOf(o.output) == "file") o.output = o.output.substr(5);
      if (o.output.empty()) throw UsageError(arg + " needs a path");
      seenOutput = true;
    } else if (arg == "--png") {
      const std::string v = needValue();
      const std::optional<FrameFile> f = splitFrameFile(v);
      if (!f) throw frameFileError("--png", "10:frame.png", v);
      o.pngs.push_back({parseInt("--png", f->frame, 0, INT_MAX - 1), f->path});
    } else if (arg == "--report") {
      if (!o.report.empty()) throw UsageError("more than one --report given");
      o.report = needValue();
      Report::checkName(o.report);
    } else if (arg == "--start") {
      o.start = parseInt(arg, needValue(), 0, INT_MAX - 1);
    } else if (arg == "--end") {
      o.end = parseInt(arg, needValue(), 0, INT_MAX - 1);
    } else if (arg == "--threads") {
      o.threads = parseInt(arg, needValue(), 1, 256);
    } else if (arg == "--plugin") {
      o.plugin = needValue();
    } else if (arg == "--pick" || arg == "--frame" || arg == "--sheet") {
      setKeyFindingOption(arg, needValue(), &o.keyFinding);
    } else if (arg == "--suggest-key") {
      noValue();
      o.keyFinding.suggest = true;
    } else if (arg == "--progress") {
      noValue();
      o.progress = Options::Progress::kOn;
    } else if (arg == "--no-progress") {
      noValue();
      o.progress = Options::Progress::kOff;
    } else if (arg == "--no-header" || arg == "--header-only") {
      noValue();
      const Options::Stream part =
          arg == "--no-header" ? Options::Stream::kFramesOnly : Options::Stream::kHeaderOnly;
      if (o.stream != Options::Stream::kWhole && o.stream != part) {
        throw UsageError("--no-header and --header-only exclude each other");
      }
      o.stream = part;
    } else if (arg == "--info") {
      noValue();
      o.info = true;
    } else if (arg == "--list") {
      noValue();
      o.list = true;
    } else if (arg == "--preview") {
      noValue();
      o.preview = true;
    } else if (arg == "--port") {
      o.port = parseInt(arg, needValue(), 1, 65535);
    } else if (arg == "--listen") {
      o.listen = needValue();
      if (o.listen.empty()) throw UsageError("--listen needs an address");
    } else if (arg == "-h" || arg == "--help") {
      noValue();
      o.help = true;
    } else if (arg == "--version") {
      noValue();
      o.version = true;
    } else {
      throw UsageError("unknown option \"" + arg + "\" (see vantrell --help)");
    }
  }
  if (o.help || o.version || o.list) return o;
  if (!o.report.empty() && o.keyFinding.active()) {
    throw UsageError("--report does not go with --pick, --suggest-key or --sheet");
  }
  checkKeyFindingOptions(&o.keyFinding, o.start, o.end, !o.output.empty() || !o.pngs.empty());
  if ((o.port || !o.listen.empty()) && !o.preview) {
    throw UsageError("--port and --listen go with --preview");
  }
  if (o.preview && (!o.output.empty() || !o.pngs.empty() || o.info || o.keyFinding.active())) {
    throw UsageError(
        "--preview writes nothing; it cannot go with -o, --png, --info, --pick, --suggest-key or "
        "--sheet");
  }
  if (o.preview && !o.report.empty()) throw UsageError("--preview cannot go with --report");
  if (!o.hasScript && !o.info && !o.keyFinding.active() && !o.preview)
    throw UsageError("no SCRIPT given (see vantrell --help)");
  if (o.end >= 0 && o.end < o.start) {
    throw UsageError("--end " + std::to_string(o.end) + " is before --start " +
                     std::to_string(o.start));
  }
  if (o.stream != Options::Stream::kWhole) {
    const std::string part =
        o.stream == Options::Stream::kFramesOnly ? "--no-header" : "--header-only";
    if (o.output.empty()) throw UsageError(part + " needs -o");
    if (o.stream == Options::Stream::kHeaderOnly && !o.pngs.empty()) {
      throw UsageError("--header-only writes no frames; --png cannot go with it");
    }
    if (o.stream == Options::Stream::kHeaderOnly && !o.report.empty()) {
      throw UsageError("--header-only reads no frames; --report cannot go with it");
    }
  }
  for (const PngRequest& png : o.pngs) checkFrameChosen("--png ", png.frame, o.start, o.end);
  return o;
}

}  // namespace vantrell::tool
