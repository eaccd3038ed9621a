// The small JSON the page and the server exchange: requests are flat
// objects of strings, integers and booleans.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrell::tool::preview {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A flat object read by nlohmann-json: no nesting, no key twice, numbers must be
// integers in the 32-bit signed range.
class JsonObject {
 public:
  // Throws JsonError.
  static JsonObject parse(const std::string& text);

  std::optional<std::string> text(const std::string& key) const;
  // Throws JsonError when present with another kind, or absent without a fallback.
  int integer(const std::string& key) const;
  int integer(const std::string& key, int fallback) const;
  std::string string(const std::string& key, const std::string& fallback) const;

 private:
  struct Value {
    enum class Kind { kString, kInteger, kBool, kNull } kind;
    std::string text;
    long long number = 0;
  };
  std::map<std::string, Value> values_;
};

// A JSON string literal, quotes included.
std::string jsonQuote(const std::string& text);

}  // namespace vantrell::tool::preview
