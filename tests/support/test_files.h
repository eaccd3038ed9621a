// Files for the tests: a scratch folder, a word quoted for the shell, a
// file's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrell::testing {

// A fresh folder, removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }
  // The names in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string dir_;
};

// The names in `folder`, sorted; none when it is missing.
std::vector<std::string> folderEntries(const std::string& folder);

// Quotes a word for the shell.
std::string shellQuote(const std::string& word);

// The file's bytes; none when it cannot be read.
std::vector<uint8_t> readFile(const std::string& path);
std::string readText(const std::string& path);

}  // namespace vantrell::testing
