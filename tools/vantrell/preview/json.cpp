#include "tools/vantrell/preview/json.h"

#include <climits>
#include <nlohmann/json.hpp>
#include <set>

namespace vantrell::tool::preview {

namespace {

using nlohmann::json;

// The library's message without its "[json.exception...] " and "parse
// error at line L, column C: " prefixes, which name its own internals.
std::string reason(const json::exception& e) {
  std::string what = e.what();
  if (what.rfind("[json.exception.", 0) == 0) {
    const size_t end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  if (what.rfind("parse error", 0) == 0) {
    const size_t colon = what.find(": ");
    if (colon != std::string::npos) what.erase(0, colon + 2);
  }
  return what;
}

}  // namespace

JsonObject JsonObject::parse(const std::string& text) {
  // The library keeps the last of two equal keys; a request that names one twice is
  // ambiguous, so the first repeat is an error.
  std::set<std::string> keys;
  std::optional<std::string> repeated;  // the empty key may be the one
  const json::parser_callback_t seen = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !repeated &&
        !keys.insert(parsed.get<std::string>()).second) {
      repeated = parsed.get<std::string>();
    }
    return true;
  };
  json document;
  try {
    document = json::parse(text, seen);
  } catch (const json::parse_error& e) {
    throw JsonError("bad JSON at byte " + std::to_string(e.byte) + ": " + reason(e));
  } catch (const json::exception& e) {
    throw JsonError("bad JSON: " + reason(e));
  }
  if (!document.is_object()) throw JsonError("bad JSON: expected an object");
  if (repeated) throw JsonError("bad JSON: key \"" + *repeated + "\" given twice");

  JsonObject o;
  for (const auto& [key, value] : document.items()) {
    Value v{Value::Kind::kNull, {}, 0};
    if (value.is_string()) {
      v.kind = Value::Kind::kString;
      v.text = value.get<std::string>();
    } else if (value.is_number_integer()) {
      // Unsigned when above the signed 64-bit range: out of range either way.
      if (value.is_number_unsigned() && value.get<unsigned long long>() > INT_MAX) {
        throw JsonError("bad JSON: \"" + key + "\": number out of range");
      }
      const long long n = value.get<long long>();
      if (n < INT_MIN || n > INT_MAX)
        throw JsonError("bad JSON: \"" + key + "\": number out of range");
      v.kind = Value::Kind::kInteger;
      v.number = n;
    } else if (value.is_number()) {
      throw JsonError("bad JSON: \"" + key + "\": not an integer");
    } else if (value.is_boolean()) {
      v.kind = Value::Kind::kBool;
      v.number = value.get<bool>() ? 1 : 0;
    } else if (!value.is_null()) {
      throw JsonError("bad JSON: \"" + key +
                      "\": expected a string, an integer, true, false or null");
    }
    o.values_.emplace(key, v);
  }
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
  // Bytes that are not UTF-8 (a file name can hold any) become U+FFFD. <, > and &
  // are escaped too, so the text is safe inside a page's HTML as well.
  const std::string quoted = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(quoted.size());
  for (const char c : quoted) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

}  // namespace vantrell::tool::preview
