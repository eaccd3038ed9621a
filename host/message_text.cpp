/*
 * Formats error text into a fixed buffer and escapes names for display. formatText() only gathers
 * its arguments for formatTextV(), and printable() uses it to write each escaped byte.
 */
#include "host/message_text.h"

#include <algorithm>
#include <cstdio>

namespace vantrell::host {
namespace {

constexpr size_t kMaxErrorText = 4095;

}  // namespace

std::string formatTextV(const char* fmt, va_list args) {
  char text[kMaxErrorText + 1];
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  if (n < 0) return std::string("(unformattable error text) ") + fmt;
  // vsnprintf returns the length that the full text would have, so a text of 5000 bytes gives n =
  // 5000 and is cut to 4095 here.
  return std::string(text, std::min(static_cast<size_t>(n), kMaxErrorText));
}

std::string formatText(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = formatTextV(fmt, args);
  va_end(args);
  return text;
}

std::string printable(const std::string& s) {
  std::string out;
  // Unsigned, so that byte 0xE9 compares as 233 and becomes \xE9; a plain char may be negative.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += formatText("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vantrell::host
