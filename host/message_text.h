// Text of the host's one-line error messages.
#pragma once

#include <cstdarg>
#include <string>

namespace vantrell::host {

// printf-style text, cut at 4095 bytes, as the frame server cuts its errors.
std::string formatTextV(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
std::string formatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A name as it can stand in a one-line message: control characters, quotes
// and bytes outside ASCII are escaped.
std::string printable(const std::string& s);

}  // namespace vantrell::host
