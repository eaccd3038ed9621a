/*
 * Reads the command line into an Options value, driven by one static table whose entries hold an
 * option's names, help text, setter and rules. parseOptions builds getopt_long's inputs from that
 * table, runs the matching setter as each option is met, and marks the option's table index in a
 * vector of flags. Once all elements are read, checkRules tests combinations through those flags,
 * and checkFrames fills in defaults and compares frame numbers with the range. This makes the
 * order of options on the command line irrelevant to the rules. Problems leave as a thrown
 * UsageError, and makeUsage prints the same table as the --help text.
 */
#include "tools/vantrell/options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tools/vantrell/addresses.h"

namespace vantrell::tool {

namespace {

// Sets what one option says; `option` is the option as given, for messages.
using Setter = void (*)(Options& o, const std::string& option, const std::string& value);

// Options that cannot be given with this one, and what is said when they are.
struct Exclusion {
  // Names as ruleName spells them, dashes included: "-o", not "--output". checkRules compares the
  // strings, so a name that matches no entry excludes nothing.
  std::vector<const char*> others;
  const char* message;
};

// Options of which one must be given with this one, else the message.
struct Requirement {
  // Also in ruleName's spelling. A list in which no name matches a table entry can never be met,
  // so its option would be refused every time.
  std::vector<const char*> anyOf;
  const char* message;
};

// The table fills this by position, so an entry with needs but no excludes must write an empty {}
// in between. An entry's index in the table also serves as its identity, both in getopt's codes
// and in the flags of options given.
struct OptionSpec {
  char shortName;        // 0: none
  const char* longName;  // without the dashes
  bool longInHelp;       // false: --help shows the short name alone
  const char* argument;  // the value's name in --help; nullptr for a flag
  const char* help;      // the lines of its --help text
  // For a flag, parseOptions passes an empty value. The table's lambdas capture nothing, which
  // lets them convert to this plain function pointer.
  Setter set;
  // Stating an exclusion on one of the two options is enough, because checkRules visits every
  // option given, whichever was typed first.
  std::vector<Exclusion> excludes = {};
  // Each requirement in the list must be met; within one requirement, a single name from anyOf is
  // enough.
  std::vector<Requirement> needs = {};
};

// Cuts the value at its commas and reads each piece with wholeNumber. "0,0,64,64" has commas at 1,
// 3 and 6, giving the pieces "0", "0", "64" and "64". A missing comma or a bad piece ends the
// loop, and parts is read only when all four were stored.
PickRect parseRect(const std::string& value) {
  int parts[4];
  size_t from = 0;
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    // The fourth piece runs to the end of the value, so a fifth number lands inside it, as in
    // "64,5", and wholeNumber refuses it at the comma. In "1,2,3," the fourth piece is empty and
    // is refused too.
    const size_t comma = i < 3 ? value.find(',', from) : value.size();
    const std::optional<int> part = comma == std::string::npos
                                        ? std::nullopt
                                        : wholeNumber(value.substr(from, comma - from), 0, INT_MAX);
    ok = part.has_value();
    if (ok) parts[i] = *part;
    from = comma + 1;
  }
  if (!ok) {
    throw UsageError("--pick needs X,Y,W,H, four whole numbers, e.g. --pick 0,0,64,64; got \"" +
                     value + "\"");
  }
  // Zero passes the range check above because it is a valid X or Y; only width and height must be
  // larger, and that gets its own message.
  if (parts[2] == 0 || parts[3] == 0) {
    throw UsageError("--pick " + value + " has no pixels: its width and height must be above 0");
  }
  return PickRect{parts[0], parts[1], parts[2], parts[3]};
}

void setOutput(Options& o, const std::string& option, const std::string& value) {
  if (!o.output.empty()) throw UsageError("more than one output given");
  refuseProtocols(option, "output", value);
  o.output = value;
  // Tests the value as typed, before any "file:" is cut off. An output that becomes "-" only by
  // that cut keeps outputFd at -1 and so stays a path.
  if (value == "-") o.outputFd = STDOUT_FILENO;
  const std::string protocol = protocolOf(value);
  if (protocol == "pipe") {
    // Five characters are the length of "pipe:", and equally of "file:" below. A negative result
    // means that the rest named no descriptor.
    o.outputFd = pipeDescriptor(value.substr(5), STDOUT_FILENO);
    if (o.outputFd < 0) throw UsageError(option + " '" + value + "' names no descriptor");
  }
  if (protocol == "file") o.output = value.substr(5);
  // Comes after the cut so that it also catches a bare "file:". An empty o.output would otherwise
  // read as no output given.
  if (o.output.empty()) throw UsageError(option + " needs a path");
}

// Built once, on the first call, and constant from then on, so indexes into it and references to
// its entries stay valid. Moving an entry changes the help, the codes handed to getopt and which
// broken rule is reported first, but all of these follow the table by themselves.
const std::vector<OptionSpec>& optionTable() {
  // --help lists the options in this order.
  static const std::vector<OptionSpec> table = {
      {'i', "input", false, "PATH",
       "input video, any file FFmpeg reads ('-' for standard input);\n"
       "default: the built-in green-screen sample, 640x360, 100 frames",
       [](Options& o, const std::string& option, const std::string& value) {
         // An empty o.input stands for no input yet. Refusing an empty value on the next line is
         // what keeps this test reliable for a second -i.
         if (!o.input.empty()) throw UsageError("more than one input given");
         if (value.empty()) throw UsageError(option + " needs a path");
         o.input = value;
       }},
      {'o',
       "output",
       false,
       "PATH",
       "write the result as YUV4MPEG2 ('-' for standard output);\n"
       "without it, frames are computed and dropped",
       setOutput,
       {{{"--pick", "--suggest-key", "--sheet"},
         "--pick, --suggest-key and --sheet do not go with -o or --png"}}},
      {0,
       "no-header",
       true,
       nullptr,
       "write the frames to -o without the stream header, so that\n"
       "runs over ranges of one clip can be joined (see --header-only)",
       [](Options& o, const std::string&, const std::string&) {
         o.stream = Options::Stream::kFramesOnly;
       },
       {{{"--header-only"}, "--no-header and --header-only exclude each other"}},
       {{{"-o"}, "--no-header needs -o"}}},
      {0,
       "header-only",
       true,
       nullptr,
       "write only the stream header to -o; exit",
       [](Options& o, const std::string&, const std::string&) {
         o.stream = Options::Stream::kHeaderOnly;
       },
       {{{"--png"}, "--header-only writes no frames; --png cannot go with it"},
        {{"--report"}, "--header-only reads no frames; --report cannot go with it"}},
       {{{"-o"}, "--header-only needs -o"}}},
      {0,
       "png",
       true,
       "N:FILE",
       "write frame N as a PNG picture, source and result side by side;\n"
       "may be given several times; without -o, only these frames\n"
       "are read and computed",
       [](Options& o, const std::string&, const std::string& value) {
         // Two different messages can result: "frame.png" has no colon and gets the N:FILE
         // example, while "x:frame.png" splits and then fails in parseInt as not a whole number.
         // The upper bound of INT_MAX - 1 leaves n + 1 within an int.
         const std::optional<FrameFile> f = splitFrameFile(value);
         if (!f) throw frameFileError("--png", "10:frame.png", value);
         o.pngs.push_back({parseInt("--png", f->frame, 0, INT_MAX - 1), f->path});
       },
       {{{"--pick", "--suggest-key", "--sheet"},
         "--pick, --suggest-key and --sheet do not go with -o or --png"}}},
      {0,
       "report",
       true,
       "FILE",
       "write the share of every frame that the script's key call (the\n"
       "last Vantrell, else the last Osmerin or RGBOsmerin) keys: a\n"
       "table (FILE.csv) or a plot with the worst frames' masks\n"
       "(FILE.png), in the same pass as -o",
       [](Options& o, const std::string&, const std::string& value) {
         if (!o.report.empty()) throw UsageError("more than one --report given");
         o.report = value;
       },
       {{{"--pick", "--suggest-key", "--sheet"},
         "--report does not go with --pick, --suggest-key or --sheet"}}},
      {0, "info", true, nullptr,
       "print the result's size, pixel type (and the source's format,\n"
       "where it is converted as it is read), the frames --start and\n"
       "--end choose, rate, sample aspect ratio, field order, and for\n"
       "YUV its range, matrix (when known) and chroma siting; exit",
       [](Options& o, const std::string&, const std::string&) { o.info = true; }},
      {0, "list", true, nullptr, "print the plug-in's functions and description; exit",
       [](Options& o, const std::string&, const std::string&) { o.list = true; }},
      {0, "start", true, "N", "first frame (default 0)",
       [](Options& o, const std::string& option, const std::string& value) {
         // Given twice, the later value replaces the earlier one; the comparison with --end waits
         // for checkFrames, since --end may come later.
         o.start = parseInt(option, value, 0, INT_MAX - 1);
       }},
      {0, "end", true, "N", "last frame, inclusive (default: the last one)",
       [](Options& o, const std::string& option, const std::string& value) {
         o.end = parseInt(option, value, 0, INT_MAX - 1);
       }},
      {0, "threads", true, "N",
       "frames computed at once (default: by the script and the input,\n"
       "up to the CPUs this program may use)",
       [](Options& o, const std::string& option, const std::string& value) {
         o.threads = parseInt(option, value, 1, 256);
       }},
      {0, "progress", true, nullptr,
       "show progress on standard error (default when it is a terminal)",
       [](Options& o, const std::string&, const std::string&) {
         o.progress = Options::Progress::kOn;
       }},
      {0, "no-progress", true, nullptr, "do not show progress",
       [](Options& o, const std::string&, const std::string&) {
         o.progress = Options::Progress::kOff;
       }},
      {0, "plugin", true, "PATH",
       "the plug-in library (default: Vantrell.so in ../lib/vantrell\n"
       "from this program's folder, else beside this program)",
       [](Options& o, const std::string&, const std::string& value) { o.plugin = value; }},
      {0,
       "pick",
       true,
       "X,Y,W,H",
       "print statistics of a backdrop rectangle of the source and its\n"
       "calls, then those that key the backdrop of its colour over the\n"
       "range; the last line is the Vantrell call alone",
       [](Options& o, const std::string&, const std::string& value) {
         // parseRect throws on a bad value, so pick is set only together with a usable rectangle.
         o.keyFinding.rect = parseRect(value);
         o.keyFinding.pick = true;
       },
       {{{"--suggest-key"}, "--pick and --suggest-key exclude each other"}}},
      {0, "suggest-key", true, nullptr,
       "find the backdrop by itself over the range; print as --pick does",
       [](Options& o, const std::string&, const std::string&) { o.keyFinding.suggest = true; }},
      {0,
       "frame",
       true,
       "N",
       "--pick and --suggest-key measure frame N alone (the rectangle's\n"
       "frame is --frame, else --start)",
       [](Options& o, const std::string& option, const std::string& value) {
         // checkFrames later replaces a missing frame by the start of the range, after which the
         // number no longer shows whether it was typed. frameGiven keeps that knowledge.
         o.keyFinding.frame = parseInt(option, value, 0, INT_MAX - 1);
         o.keyFinding.frameGiven = true;
       },
       {},
       {{{"--pick", "--suggest-key"}, "--frame goes with --pick or --suggest-key"}}},
      {0, "sheet", true, "N:FILE",
       "write a PNG of frame N's masks under tolerances from half to\n"
       "twice those of --pick, --suggest-key, the SCRIPT or a suggestion;\n"
       "may be given several times",
       [](Options& o, const std::string& option, const std::string& value) {
         const std::optional<FrameFile> f = splitFrameFile(value);
         // Unlike --png, a bad frame number and a missing colon or file end in the same message
         // here. A single sheet is also enough to make KeyFindingOptions::active() true, with
         // neither --pick nor --suggest-key.
         const std::optional<int> n = f ? wholeNumber(f->frame, 0, INT_MAX - 1) : std::nullopt;
         if (!n) throw frameFileError(option, "0:sheet.png", value);
         o.keyFinding.sheets.push_back({*n, f->path});
       }},
      {0,
       "preview",
       true,
       nullptr,
       "serve a page to tune the script on in a browser, on\n"
       "127.0.0.1; prints the address to open on standard error;\n"
       "runs until Ctrl-C, then prints the last script that worked",
       [](Options& o, const std::string&, const std::string&) { o.preview = true; },
       {{{"-o", "--png", "--info", "--pick", "--suggest-key", "--sheet"},
         "--preview writes nothing; it cannot go with -o, --png, --info, --pick, --suggest-key "
         "or --sheet"},
        {{"--report"}, "--preview cannot go with --report"}}},
      {0,
       "port",
       true,
       "P",
       "the preview's port (default: a free one)",
       [](Options& o, const std::string& option, const std::string& value) {
         // Port 0 is refused as a value because it is the default that stands for a free port;
         // leaving the option out is the way to ask for that.
         o.port = parseInt(option, value, 1, 65535);
       },
       {},
       {{{"--preview"}, "--port and --listen go with --preview"}}},
      {0,
       "listen",
       true,
       "ADDR",
       "the preview's address, instead of 127.0.0.1 (the page still\n"
       "needs the token it prints)",
       [](Options& o, const std::string&, const std::string& value) {
         // An empty o.listen means the loopback address, so an empty value would be
         // indistinguishable from no --listen.
         if (value.empty()) throw UsageError("--listen needs an address");
         o.listen = value;
       },
       {},
       {{{"--preview"}, "--port and --listen go with --preview"}}},
      {'h', "help", true, nullptr, "show this text",
       [](Options& o, const std::string&, const std::string&) { o.help = true; }},
      {0, "version", true, nullptr, "print the program's version; exit",
       [](Options& o, const std::string&, const std::string&) { o.version = true; }},
  };
  return table;
}

// The name an option is known by in the rules: -i, -o, --png...
std::string ruleName(const OptionSpec& spec) {
  if (spec.shortName && !spec.longInHelp) return std::string("-") + spec.shortName;
  return std::string("--") + spec.longName;
}

// Plain text with no tie to the code that enforces it: the limit of 256 calls, for example, is not
// checked by the option reader and must be kept in step by hand.
const char kUsageHead[] =
    "usage: vantrell [options] SCRIPT\n"
    "\n"
    "Applies SCRIPT, a chain of the plug-in's functions such as\n"
    "'Osmerin(99, 110, 82, 24, 14).Vantrell(99, 110, 82, 24, 14)', to a video clip.\n"
    "Function names are looked up without regard to case (osmerin is Osmerin).\n"
    "Arguments are integers: decimal, or hexadecimal as $FF0000 or 0xFF0000.\n"
    "A script chains at most 256 calls.\n"
    "\n"
    "options:\n";

const char kUsageTail[] =
    "\n"
    "Exit status:\n"
    "  0    success\n"
    "  2    the command line cannot be right for this clip: an unknown option, a bad\n"
    "       value or script, a frame (--start, --end, --png, --frame, --sheet) past\n"
    "       the end of the clip, a --pick rectangle outside the frame, an output that\n"
    "       is the input file or is named for another format, two outputs to one\n"
    "       file; nothing is written\n"
    "  1    the run failed on something it met: a file that cannot be read or\n"
    "       written, a damaged input, an input in a pixel format that cannot be\n"
    "       converted to 8-bit planar 4:2:0 (a palette, 4:1:1), a full disk; or\n"
    "       the range did not fit a clip whose length was known only at its end,\n"
    "       after frames were written (to standard output, a pipe or a device)\n"
    "  130  interrupted\n";

// The help's column of option names, and where the text starts.
constexpr size_t kNameColumn = 2, kTextColumn = 19;

// Puts the option's name before the first line of its help and blanks before the others. An entry
// with an empty help text would not be listed at all, since the name is written only along with a
// help line.
std::string makeUsage() {
  std::string text = kUsageHead;
  for (const OptionSpec& spec : optionTable()) {
    std::string name;
    // Three shapes come out of these tests: "-i PATH" for a short name alone, "-h, --help" for
    // both, and "--png N:FILE" for a long name alone.
    if (spec.shortName) name = std::string("-") + spec.shortName;
    if (spec.shortName && spec.longInHelp) name += ", ";
    if (!spec.shortName || spec.longInHelp) name += std::string("--") + spec.longName;
    if (spec.argument) name += std::string(" ") + spec.argument;
    std::string line = std::string(kNameColumn, ' ') + name;
    // Pads to the text column but keeps at least one space after a long name. "  -i PATH" is 9
    // characters and grows to 19; a line of 20 would become 21 and push its text to the right.
    line.resize(std::max(kTextColumn, line.size() + 1), ' ');
    for (const char* at = spec.help; *at;) {
      const char* end = std::strchr(at, '\n');
      if (!end) end = at + std::strlen(at);
      text += line + std::string(at, end) + "\n";
      line = std::string(kTextColumn, ' ');
      // Steps over the newline, or stays on the terminating zero, which ends the loop. A newline
      // at the very end of a help text therefore adds no blank line.
      at = *end ? end + 1 : end;
    }
  }
  return text + kUsageTail;
}

// The option as given, for messages: "--name" without its "=value", or -x.
std::string givenName(const char* arg) {
  const std::string text = arg;
  return text.substr(0, text.find('='));
}

// The exclusions and requirements of every option given, in the table's
// order.
void checkRules(const std::vector<bool>& given) {
  const std::vector<OptionSpec>& table = optionTable();
  const auto isGiven = [&](const char* name) {
    for (size_t i = 0; i < table.size(); ++i) {
      if (given[i] && ruleName(table[i]) == name) return true;
    }
    return false;
  };
  for (size_t i = 0; i < table.size(); ++i) {
    if (!given[i]) continue;
    for (const Requirement& r : table[i].needs) {
      bool met = false;
      for (const char* other : r.anyOf) met = met || isGiven(other);
      if (!met) throw UsageError(r.message);
    }
    for (const Exclusion& e : table[i].excludes) {
      for (const char* other : e.others) {
        if (isGiven(other)) throw UsageError(e.message);
      }
    }
  }
}

// Fills in what follows from the range and checks every frame named
// against it.
void checkFrames(Options& o) {
  if (o.end >= 0 && o.end < o.start) {
    throw UsageError("--end " + std::to_string(o.end) + " is before --start " +
                     std::to_string(o.start));
  }
  KeyFindingOptions& k = o.keyFinding;
  if (k.active()) {
    // Filled in before the check below, so a frame taken from --start passes it and only a typed
    // --frame can fail.
    if (k.frame < 0) k.frame = o.start;
    k.start = o.start;
    k.end = o.end;
    checkFrameChosen("", k.frame, o.start, o.end);
    for (const SheetRequest& sheet : k.sheets) checkFrameChosen("", sheet.frame, o.start, o.end);
  }
  // With --start 10 --end 20, --png 25:a.png throws "--png frame 25 is outside the frames chosen
  // by --start and --end".
  for (const PngRequest& png : o.pngs) checkFrameChosen("--png ", png.frame, o.start, o.end);
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this source file.
const char kVersion[] = VANTRELL_VERSION;

// The text is put together on the first call and kept, so the reference returned stays valid for
// later callers.
const std::string& usageText() {
  static const std::string text = makeUsage();
  return text;
}

// Accepts what strtoll accepts in base 10, including leading white space and a sign, so "0, 0, 64,
// 64" works for --pick too. Anything after the digits is refused, as in "5x" or "5 ".
std::optional<int> wholeNumber(const std::string& text, int low, int high) {
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // The test for empty text is needed on its own: strtoll returns 0 for it with `end` on the
  // terminating zero, which looks like a proper 0. Past the range test the value fits an int, so
  // the cast loses nothing.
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

// Cutting at the first colon lets the path hold others: "3:a:b.png" gives "3" and "a:b.png". The
// frame part is not examined, so ":x.png" splits with an empty frame, which the callers' number
// check then refuses.
std::optional<FrameFile> splitFrameFile(const std::string& value) {
  const size_t colon = value.find(':');
  if (colon == std::string::npos || colon + 1 == value.size()) return std::nullopt;
  return FrameFile{value.substr(0, colon), value.substr(colon + 1)};
}

// Returns the error instead of throwing it, so the caller writes the throw and the compiler sees
// that control ends there.
UsageError frameFileError(const std::string& option, const std::string& example,
                          const std::string& value) {
  return UsageError(option + " needs N:FILE, e.g. " + option + " " + example + "; got \"" + value +
                    "\"");
}

// Both ends are inclusive. A negative end switches off the upper test, leaving only the comparison
// with start.
void checkFrameChosen(const std::string& named, int n, int start, int end) {
  if (n < start || (end >= 0 && n > end)) {
    throw UsageError(named + "frame " + std::to_string(n) +
                     " is outside the frames chosen by --start and --end");
  }
}

// Runs in two stages: the getopt loop sets values and refuses what is wrong in a single option,
// then the checks at the end look at options together. getopt keeps its position in global
// variables, so two calls must not overlap.
Options parseOptions(int argc, const char* const* argv) {
  const std::vector<OptionSpec>& table = optionTable();
  // A long option's code is its place in the table, past every character.
  constexpr int kLongCode = 256;
  // In order, operands returned as code 1; ':' for a missing value; no
  // messages of getopt's own.
  std::string shorts = "-:";
  std::vector<option> longs;
  for (size_t i = 0; i < table.size(); ++i) {
    const OptionSpec& spec = table[i];
    // With a null flag pointer, getopt_long returns the last field as its result. --png, at index
    // 4, comes back as 260, which cannot be mistaken for a character.
    longs.push_back({spec.longName, spec.argument ? required_argument : no_argument, nullptr,
                     kLongCode + static_cast<int>(i)});
    // The colon marks an option that takes a value; with the present table the string ends up as
    // "-:i:o:h".
    if (spec.shortName) shorts += std::string(1, spec.shortName) + (spec.argument ? ":" : "");
  }
  // getopt_long finds the end of the array by this all-zero entry.
  longs.push_back({nullptr, 0, nullptr, 0});
  // Turns a getopt code back into a table index, or -1 for an unknown character. It must not be
  // asked about 0, since entries without a short name hold 0 there and the first of them would
  // match.
  const auto specOf = [&](int code) -> int {
    if (code >= kLongCode) return code - kLongCode;
    for (size_t i = 0; i < table.size(); ++i) {
      if (table[i].shortName == code) return static_cast<int>(i);
    }
    return -1;
  };

  Options o;
  std::vector<bool> given(table.size(), false);
  // hasScript records the operand rather than the text being non-empty, so an empty argument also
  // counts as the SCRIPT and a second one is refused.
  const auto operand = [&o](const std::string& arg) {
    if (o.hasScript) throw UsageError("more than one SCRIPT given: \"" + arg + "\"");
    o.script = arg;
    o.hasScript = true;
  };
  // Zero makes GNU getopt start afresh and read the leading '-' of the option string again, so an
  // earlier parse in the same process leaves no trace.
  optind = 0;
  opterr = 0;
  for (;;) {
    // The element being read: no element is moved in this order.
    const int at = optind == 0 ? 1 : optind;
    const int code =
        getopt_long(argc, const_cast<char* const*>(argv), shorts.c_str(), longs.data(), nullptr);
    // Reached at the end of the arguments or at "--"; in the second case the elements after it are
    // still unread.
    if (code == -1) break;
    if (code == 1) {
      operand(optarg);
      continue;
    }
    const bool isLong = at < argc && std::strncmp(argv[at], "--", 2) == 0;
    const bool failed = code == '?' || code == ':';
    // Long options are named from argv, since their codes do not fit a character. For a short
    // option that failed, `code` is only '?' or ':', and the letter is in optopt.
    const std::string typed =
        isLong ? givenName(argv[at]) : std::string("-") + static_cast<char>(failed ? optopt : code);
    if (code == '?') {
      // '?' covers two cases. For a flag given a value, such as --info=x, optopt holds the flag's
      // code; for an unknown long option it is 0, which must not reach specOf. An abbreviation
      // such as --inf=x fails the name comparison and is reported as unknown.
      const int known = optopt ? specOf(optopt) : -1;
      if (known >= 0 && isLong && typed == std::string("--") + table[known].longName) {
        throw UsageError(typed + " takes no value");
      }
      throw UsageError("unknown option \"" + typed + "\" (see vantrell --help)");
    }
    if (code == ':') throw UsageError(typed + " needs a value");
    const int index = specOf(code);
    const OptionSpec& spec = table[index];
    // getopt takes any unambiguous abbreviation; only the whole name is an option.
    if (isLong && typed != std::string("--") + spec.longName) {
      throw UsageError("unknown option \"" + typed + "\" (see vantrell --help)");
    }
    // optarg is read only for options that take a value, as it is null for a flag and a string
    // cannot be built from null.
    spec.set(o, typed, spec.argument ? std::string(optarg) : std::string());
    given[index] = true;
  }
  // Takes what follows "--", where a SCRIPT may begin with a dash; a second operand throws just as
  // it does in the loop.
  for (int i = optind; i < argc; ++i) operand(argv[i]);

  // These three skip the checks on combinations, so --help works beside options that exclude each
  // other. The loop has already finished, though, so an unknown option or a bad value still
  // throws, and the key-finding range is not filled in.
  if (o.help || o.version || o.list) return o;
  checkRules(given);
  if (!o.hasScript && !o.info && !o.keyFinding.active() && !o.preview)
    throw UsageError("no SCRIPT given (see vantrell --help)");
  // Last, because it changes o: the caller gets the frame and range defaults only from a command
  // line that passed the rules.
  checkFrames(o);
  return o;
}

}  // namespace vantrell::tool
