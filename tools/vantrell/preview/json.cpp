#include "tools/vantrell/preview/json.h"

#include <climits>
#include <cstdio>

namespace vantrell::tool::preview {

namespace {

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool take(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("expected '") + c + "'");
  }
  bool atEnd() {
    space();
    return i_ == s_.size();
  }
  char peek() {
    space();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool word(const char* w) {
    const std::string t(w);
    if (s_.compare(i_, t.size(), t) != 0) return false;
    i_ += t.size();
    return true;
  }

  // Only the escapes a browser's JSON.stringify writes for ASCII text, and
  // \uXXXX below 0x80; other characters pass as their UTF-8 bytes.
  std::string string() {
    expect('"');
    std::string out;
    while (true) {
      if (i_ >= s_.size()) fail("unterminated string");
      const char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) fail("unterminated string");
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) fail("short \\u escape");
          unsigned v = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
              v |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f')
              v |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              v |= unsigned(h - 'A' + 10);
            else
              fail("bad \\u escape");
          }
          if (v >= 0x80) fail("\\u escape outside ASCII");
          out += static_cast<char>(v);
          break;
        }
        default: fail("bad escape");
      }
    }
  }

  long long integer() {
    space();
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == digits || i_ - digits > 10) fail("bad number");
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) fail("not an integer");
    const long long v = std::stoll(s_.substr(start, i_ - start));
    if (v < INT_MIN || v > INT_MAX) fail("number out of range");
    return v;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw JsonError("bad JSON at byte " + std::to_string(i_) + ": " + what);
  }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

}  // namespace

JsonObject JsonObject::parse(const std::string& text) {
  Reader r(text);
  JsonObject o;
  r.expect('{');
  if (!r.take('}')) {
    do {
      const std::string key = r.string();
      r.expect(':');
      Value v{Value::Kind::kNull, {}, 0};
      const char c = r.peek();
      if (c == '"') {
        v.kind = Value::Kind::kString;
        v.text = r.string();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        v.kind = Value::Kind::kInteger;
        v.number = r.integer();
      } else if (r.word("true")) {
        v.kind = Value::Kind::kBool;
        v.number = 1;
      } else if (r.word("false")) {
        v.kind = Value::Kind::kBool;
      } else if (!r.word("null")) {
        r.fail("expected a string, an integer, true, false or null");
      }
      if (!o.values_.emplace(key, v).second) r.fail("key \"" + key + "\" given twice");
    } while (r.take(','));
    r.expect('}');
  }
  if (!r.atEnd()) r.fail("text after the object");
  return o;
}

std::optional<std::string> JsonObject::text(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end() || it->second.kind == Value::Kind::kNull) return std::nullopt;
  if (it->second.kind != Value::Kind::kString) throw JsonError("\"" + key + "\" must be a string");
  return it->second.text;
}

std::string JsonObject::string(const std::string& key, const std::string& fallback) const {
  return text(key).value_or(fallback);
}

int JsonObject::integer(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) throw JsonError("\"" + key + "\" is missing");
  if (it->second.kind != Value::Kind::kInteger)
    throw JsonError("\"" + key + "\" must be an integer");
  return static_cast<int>(it->second.number);
}

int JsonObject::integer(const std::string& key, int fallback) const {
  return values_.count(key) ? integer(key) : fallback;
}

std::string jsonQuote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace vantrell::tool::preview
