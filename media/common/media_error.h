// The one error type of the program's sources and sinks.
#pragma once

#include <stdexcept>

namespace vantrell::media {

// A failure to read or write a file; what() is one line for the user.
// Thrown inside the FFmpeg module too, which the program loads: the class is
// visible there, and the program exports its type_info and vtable (see
// media/common/CMakeLists.txt), so that both sides use one type_info and the
// program catches the module's errors as its own.
class __attribute__((visibility("default"))) MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vantrell::media
