// Keeps the program from writing over its own input.
#pragma once

#include "tools/vantrell/options.h"

namespace vantrell::tool {

// Throws UsageError when an output of `o` (-o, each --png) is the input
// file, judged by the file's identity (device and inode) rather than the
// spelling of its path: another spelling, a hard link or a symbolic link to
// the input is refused like the input's own name. The input "-" is whatever
// file standard input was redirected from. Touches no file.
void refuseOutputsOverInput(const Options& o);

// Throws UsageError when two outputs of `o` (-o, each --png, --sheet) name
// one file, by another spelling or a link too: one would replace the other.
void refuseRepeatedOutputs(const Options& o);

}  // namespace vantrell::tool
