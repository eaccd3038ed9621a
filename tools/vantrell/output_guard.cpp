/*
 * Checks the command line's file names before a run, so that no output replaces the input or
 * another output, or bears the name of a format it will not hold. The input becomes a list of file
 * identities and the options become pairs of option and path; the three refusals walk those pairs
 * and throw UsageError at the first conflict, with a message built from the pair. Nothing is kept
 * between calls, so each check stands on its own and asks the file system afresh.
 */
#include "tools/vantrell/output_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/common/source_clip.h"
#include "tools/vantrell/addresses.h"
#include "tools/vantrell/report.h"

namespace vantrell::tool {

namespace {

// The regular file a path names, following symbolic links. A path that
// names nothing yet cannot be the input.
std::optional<struct stat> regularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// The same test for an open descriptor: a closed one, a pipe or a terminal gives nullopt, just as
// a missing path does above.
std::optional<struct stat> regularDescriptor(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// An inode number is unique only within its device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The regular files the input reads. "file:PATH" may be either: FFmpeg
// opens PATH, the program's Y4M reader a file of that whole name.
std::vector<struct stat> inputStats(const std::string& input) {
  std::vector<struct stat> files;
  // Absent files are dropped here, so an empty list means the input has no regular file an output
  // could destroy.
  const auto add = [&files](const std::optional<struct stat>& st) {
    if (st) files.push_back(*st);
  };
  if (input == "-") {
    add(regularDescriptor(STDIN_FILENO));
    return files;
  }
  const std::string protocol = protocolOf(input);
  if (protocol == "pipe") {
    // The five characters of "pipe:" are cut, so "pipe:3" hands on "3". A negative result adds
    // nothing.
    const int fd = pipeDescriptor(input.substr(5), STDIN_FILENO);
    if (fd >= 0) add(regularDescriptor(fd));
    return files;
  }
  add(regularFile(input));
  if (protocol == "file") add(regularFile(input.substr(5)));
  return files;
}

// The files the options write, with the option that names each.
std::vector<std::pair<std::string, std::string>> outputsOf(const Options& o) {
  std::vector<std::pair<std::string, std::string>> outputs;
  // An -o that goes to a descriptor has no path to compare; refuseOutputsOverInput tests that
  // descriptor separately.
  if (!o.output.empty() && o.outputFd < 0) outputs.emplace_back("-o", o.output);
  for (const PngRequest& png : o.pngs) outputs.emplace_back("--png", png.path);
  if (!o.report.empty()) outputs.emplace_back("--report", o.report);
  for (const SheetRequest& sheet : o.keyFinding.sheets) outputs.emplace_back("--sheet", sheet.path);
  return outputs;
}

// One spelling of the file a path names, links followed as far as they lead.
std::string fileOf(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::path(path).lexically_normal().string() : resolved.string();
}

// Extensions of the formats a user may take an output for.
constexpr const char* kVideoExtensions[] = {
    "264", "265", "3g2",  "3gp", "asf", "avi", "dv",  "flv",  "h264", "h265", "hevc",
    "ivf", "m2t", "m2ts", "m2v", "m4v", "mkv", "mov", "mp4",  "mpeg", "mpg",  "mts",
    "mxf", "nut", "ogg",  "ogv", "rm",  "ts",  "vob", "webm", "wmv",  "y4m",  "yuv"};
constexpr const char* kPictureExtensions[] = {
    "apng", "avif", "bmp", "dpx", "exr", "gif", "heic", "heif", "j2k", "jp2",  "jpeg",
    "jpg",  "jxl",  "pbm", "pgm", "png", "ppm", "qoi",  "tga",  "tif", "tiff", "webp"};

// The comparison is exact and the tables are in lower case, so the caller must lower the extension
// first.
bool listed(const std::string& extension, const char* const* begin, const char* const* end) {
  return std::any_of(begin, end, [&extension](const char* e) { return extension == e; });
}

// The extension of the path's last component, as written; empty when it has
// none (a leading dot starts a hidden name, not an extension).
std::string extensionOf(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.rfind('.');
  // "a/shot.tar.PNG" gives "PNG", while ".png", "shot." and "shot" give the empty string.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot + 1);
}

std::string lowerCase(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for a negative value, which a
  // plain char of a non-ASCII name can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A word as a shell takes it.
std::string shellWord(const std::string& word) {
  // An empty word has to be quoted too, or the shell would drop it from the command.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_./:=+-") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Empty when `path` may take what `option` writes; else why not.
std::string misnamed(const std::string& option, const std::string& path) {
  if (path == "-") return "";
  struct stat st;
  // A failed stat, as for a file not made yet, falls through to the check by name; only an
  // existing target that is not a regular file is excused.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return "";
  // The message shows the extension as typed; the lookup needs it in lower case.
  const std::string written = extensionOf(path), extension = lowerCase(written);
  const bool video = listed(extension, std::begin(kVideoExtensions), std::end(kVideoExtensions));
  const bool picture =
      listed(extension, std::begin(kPictureExtensions), std::end(kPictureExtensions));
  const std::string named = option + " '" + path + "' is named ." + written + ", but ";
  if (option == "-o") {
    // y4m is itself in the video table, so it must be let through before the tables decide.
    if (extension == "y4m" || (!video && !picture)) return "";
    if (picture) {
      return named +
             "-o writes YUV4MPEG2 video; name it .y4m, or write pictures with --png N:FILE.png";
    }
    return named + "vantrell writes YUV4MPEG2; name it .y4m, or pipe it through ffmpeg: " +
           "vantrell ... -o - | ffmpeg -i - " + shellWord(path);
  }
  if (extension == "png" || (!video && !picture)) return "";
  if (picture) {
    // Only the extension is swapped: "shot.JPG" loses its last 3 characters and becomes
    // "shot.png", the input of the suggested conversion.
    const std::string png = path.substr(0, path.size() - written.size()) + "png";
    return named + "vantrell writes PNG; name it .png, or convert it after: ffmpeg -i " +
           shellWord(png) + " " + shellWord(path);
  }
  return named + "vantrell writes a PNG picture there; name it .png";
}

}  // namespace

void refuseMisnamedOutputs(const Options& o) {
  for (const auto& [option, path] : outputsOf(o)) {
    // --report's own rule names the two formats it writes.
    if (option == "--report") {
      Report::checkName(path);
      continue;
    }
    const std::string why = misnamed(option, path);
    if (!why.empty()) throw UsageError(why);
  }
}

void refuseOutputsOverInput(const Options& o) {
  if (o.input.empty()) return;
  // This comes before inputStats, which would look up an address of another protocol as a plain
  // path, find no file and let the outputs pass unchecked.
  refuseProtocols("-i", "input", o.input);
  const std::vector<struct stat> inputs = inputStats(o.input);
  if (inputs.empty()) return;
  const std::string source = media::inputName(o.input);
  // An output without a regular file behind it, such as one not made yet, cannot be the input.
  const auto isInput = [&inputs](const std::optional<struct stat>& out) {
    return out && std::any_of(inputs.begin(), inputs.end(),
                              [&out](const struct stat& in) { return sameFile(*out, in); });
  };
  // A redirection can lead back to the input without naming it among the options: with -i
  // clip.y4m, "-o - >> clip.y4m" has the input open as descriptor 1.
  if (o.outputFd >= 0 && isInput(regularDescriptor(o.outputFd))) {
    const std::string target = outputName(o);
    throw UsageError("-o " + o.output + " sends the video to " + target +
                     ", which is the input file " + source +
                     "; writing it would destroy the source, so send " + target + " elsewhere");
  }
  // The --report path is compared here as well, since outputsOf lists it.
  for (const auto& [option, path] : outputsOf(o)) {
    if (isInput(regularFile(path))) {
      throw UsageError(option + " '" + path + "' is the input file " + source +
                       "; writing it would destroy the source, so give another output name");
    }
  }
}

std::string outputName(const Options& o) {
  // Standard output is also a descriptor of 0 or more, so it is tested first; a negative
  // descriptor means -o names a path.
  if (o.outputFd == STDOUT_FILENO) return "standard output";
  if (o.outputFd >= 0) return "descriptor " + std::to_string(o.outputFd);
  return "'" + o.output + "'";
}

int inputDescriptor(const std::string& input) {
  if (input == "-") return STDIN_FILENO;
  return protocolOf(input) == "pipe" ? pipeDescriptor(input.substr(5), STDIN_FILENO) : -1;
}

// Refuses nothing itself: an address that refuseOutputsOverInput would reject is merely looked up
// as a path here.
std::vector<media::FileIdentity> inputFiles(const Options& o) {
  std::vector<media::FileIdentity> files;
  if (o.input.empty()) return files;
  for (const struct stat& st : inputStats(o.input)) files.push_back({st.st_dev, st.st_ino});
  return files;
}

void refuseRepeatedOutputs(const Options& o) {
  const std::vector<std::pair<std::string, std::string>> outputs = outputsOf(o);
  // Each output is compared with those before it, so a pair is judged once and the message names
  // the later option first.
  for (size_t i = 0; i < outputs.size(); ++i) {
    // A device or a FIFO is written in place, replacing nothing.
    struct stat st;
    if (::stat(outputs[i].second.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
    const std::optional<struct stat> first = regularFile(outputs[i].second);
    for (size_t j = 0; j < i; ++j) {
      const std::optional<struct stat> second = regularFile(outputs[j].second);
      // Identity catches hard links but needs both files to exist; before that, the resolved
      // spellings are all there is to compare.
      const bool same = first && second ? sameFile(*first, *second)
                                        : fileOf(outputs[i].second) == fileOf(outputs[j].second);
      if (same) {
        throw UsageError(outputs[i].first + " '" + outputs[i].second + "' names the file of " +
                         outputs[j].first + " '" + outputs[j].second +
                         "'; one would replace the other, so give each output its own name");
      }
    }
  }
}

}  // namespace vantrell::tool
