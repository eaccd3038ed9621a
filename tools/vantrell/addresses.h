// The names -i and -o take as FFmpeg does: a path, file:PATH, "-" or pipe:N.
#pragma once

#include <string>

namespace vantrell::tool {

// The protocol FFmpeg would open `name` with, told as FFmpeg tells it; empty
// for a plain path.
std::string protocolOf(const std::string& name);

// The descriptor of pipe:REST: REST as a number, else `otherwise`; -1 for a
// number out of range.
int pipeDescriptor(const std::string& rest, int otherwise);

// Throws UsageError when `name`, given to `option` for the program's
// `role` ("input" or "output"), is an address of a protocol other than
// file: and pipe:, whose files cannot be known here.
void refuseProtocols(const std::string& option, const std::string& role, const std::string& name);

}  // namespace vantrell::tool
