// The program's command line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrell::tool {

// A command line that cannot be used; what() is one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One --png N:FILE.
struct PngRequest {
  int frame = 0;
  std::string path;
};

// One --sheet N:FILE.
struct SheetRequest {
  int frame = 0;
  std::string path;
};

// A --pick rectangle, in the source frame's luma pixels.
struct PickRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// --pick, --suggest-key, --frame and --sheet.
struct KeyFindingOptions {
  bool pick = false;
  PickRect rect;
  bool suggest = false;
  int frame = -1;                    // -1: the first frame chosen by --start
  std::vector<SheetRequest> sheets;  // in the order given
  // Without --frame, --pick and --suggest-key key the range --start..--end
  // (-1: to the clip's end), measured on frames sampled across it.
  bool frameGiven = false;
  int start = 0, end = -1;

  bool active() const { return pick || suggest || !sheets.empty(); }
};

struct Options {
  std::string script;
  bool hasScript = false;
  std::string input;   // empty: the built-in sample
  std::string output;  // empty: frames are computed and dropped
  int outputFd = -1;   // -o - or pipe:N: the descriptor written in place
  // The parts of one YUV4MPEG2 stream that separate runs write, to be joined.
  enum class Stream { kWhole, kFramesOnly, kHeaderOnly } stream = Stream::kWhole;
  std::vector<PngRequest> pngs;  // in the order given
  std::string report;            // empty: none
  int start = 0;
  int end = -1;     // inclusive; -1: the clip's last frame
  int threads = 0;  // 0: the run policy's choice
  enum class Progress { kAuto, kOn, kOff } progress = Progress::kAuto;
  std::string plugin;  // empty: the program's own (programLibrary)
  bool info = false;
  bool list = false;
  bool help = false;
  bool version = false;
  KeyFindingOptions keyFinding;
  bool preview = false;
  int port = 0;        // 0: a free port
  std::string listen;  // empty: the loopback address
};

// The whole number `text` when it lies from low to high.
std::optional<int> wholeNumber(const std::string& text, int low, int high);

// wholeNumber, or UsageError "<option> needs a whole number from <low> to
// <high>, got "<text>"".
int parseInt(const std::string& option, const std::string& text, int low, int high);

// The parts of an N:FILE value, split at its first colon.
struct FrameFile {
  std::string frame;
  std::string path;
};

// Empty without a colon or without FILE.
std::optional<FrameFile> splitFrameFile(const std::string& value);

// "<option> needs N:FILE, e.g. <option> <example>; got "<value>"".
UsageError frameFileError(const std::string& option, const std::string& example,
                          const std::string& value);

// Throws UsageError "<named>frame <n> is outside the frames chosen by
// --start and --end" unless n lies from start to end (-1: the clip's end).
void checkFrameChosen(const std::string& named, int n, int start, int end);

// The command line read by the table of options, each checked against the
// others. Throws UsageError.
Options parseOptions(int argc, const char* const* argv);

// The text of --help, made from the same table.
const std::string& usageText();
// The project's version, e.g. "0.1".
extern const char kVersion[];

}  // namespace vantrell::tool
