#include "tools/vantrell/output_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/source_clip.h"

namespace vantrell::tool {

namespace {

// The regular file a path names, following symbolic links. A path that
// names nothing yet cannot be the input; a dangling link is replaced, not
// followed, by the writers.
std::optional<struct stat> regularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

std::optional<struct stat> inputFile(const std::string& input) {
  if (input == "-") {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st;
  }
  // FFmpeg also reads a plain file given as "file:PATH".
  if (!regularFile(input) && input.rfind("file:", 0) == 0) return regularFile(input.substr(5));
  return regularFile(input);
}

// The files the options write, with the option that names each.
std::vector<std::pair<std::string, std::string>> outputsOf(const Options& o) {
  std::vector<std::pair<std::string, std::string>> outputs;
  if (!o.output.empty() && o.output != "-") outputs.emplace_back("-o", o.output);
  for (const PngRequest& png : o.pngs) outputs.emplace_back("--png", png.path);
  if (o.keyFinding.sheetFrame >= 0) outputs.emplace_back("--sheet", o.keyFinding.sheetPath);
  return outputs;
}

// One spelling of the file a path names, links followed as far as they lead.
std::string fileOf(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::path(path).lexically_normal().string() : resolved.string();
}

}  // namespace

void refuseOutputsOverInput(const Options& o) {
  if (o.input.empty()) return;
  const std::optional<struct stat> in = inputFile(o.input);
  if (!in) return;
  const std::vector<std::pair<std::string, std::string>> outputs = outputsOf(o);
  const std::string source = media::inputName(o.input);
  for (const auto& [option, path] : outputs) {
    const std::optional<struct stat> out = regularFile(path);
    if (out && out->st_dev == in->st_dev && out->st_ino == in->st_ino) {
      throw UsageError(option + " '" + path + "' is the input file " + source +
                       "; writing it would destroy the source, so give another output name");
    }
  }
}

void refuseRepeatedOutputs(const Options& o) {
  const std::vector<std::pair<std::string, std::string>> outputs = outputsOf(o);
  for (size_t i = 0; i < outputs.size(); ++i) {
    // A device or a FIFO is written in place, replacing nothing.
    struct stat st;
    if (::stat(outputs[i].second.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
    const std::optional<struct stat> first = regularFile(outputs[i].second);
    for (size_t j = 0; j < i; ++j) {
      const std::optional<struct stat> second = regularFile(outputs[j].second);
      const bool same = first && second
                            ? first->st_dev == second->st_dev && first->st_ino == second->st_ino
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
