// The one error type of the program's sources and sinks.
#pragma once

#include <stdexcept>

namespace vantrell::media {

// A failure to read or write a file; what() is one line for the user.
class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vantrell::media
