// The program's script: a chain of calls applied in order to one clip, as in
// `Osmerin(81, 90, 240, 20, 10).Vantrell(81, 90, 240, 20, 10)`. The clip is
// each call's implicit first argument; the written arguments are integers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host_environment.h"
#include "plugin/host_interface.h"

namespace vantrell::script {

struct Call {
  std::string name;
  std::vector<int32_t> args;
  int column = 0;  // 1-based column of the name in the script
};

// A script that cannot be read or applied. what() is one line that starts
// with "column N: ", N being the 1-based column the error was found at.
class ScriptError : public std::runtime_error {
 public:
  ScriptError(int column, const std::string& message);
  int column() const { return column_; }
  const std::string& message() const { return message_; }

 private:
  int column_;
  std::string message_;
};

// The most calls a script chains. A frame is pulled through every call in
// turn, each asking the one before it, so the chain's length is the depth
// of the stack of the thread that asks.
constexpr size_t kMaxCalls = 256;

// Reads a script. Grammar, spaces free between tokens:
//   script := call ('.' call)*
//   call   := name '(' [integer (',' integer)*] ')'
//   name   := letter or '_', then letters, digits or '_'
//   integer:= ['+' | '-'] (decimal | '$' hex | '0x' hex)
// A signed integer must lie in the 32-bit signed range. An unsigned hex
// integer may be any 32-bit pattern ($FFFFFFFF is -1), so a colour or mask is
// written as its bits. A script of more than kMaxCalls calls is refused at
// the first call past the limit. Throws ScriptError.
std::vector<Call> parseScript(const std::string& text);

// Applies the calls in order, each to the previous result, starting with
// `source`, through the host's registry (which checks names and signatures).
// A call's failure is rethrown as ScriptError at that call's column.
PClip applyScript(host::HostEnvironment& env, const PClip& source, const std::vector<Call>& calls);

}  // namespace vantrell::script
