// What the filters make of script values they take only in part. A key
// keeps the low 8 bits of its integer, a tolerance of 0 or less matches no
// sample and one of 256 or more every sample, and RGBOsmerin converts a
// colour outside $000000-$FFFFFF as it stands. The plug-in takes all of
// these without a word; the program says what the filter will use.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "analysis/key_analysis.h"
#include "host/host_environment.h"
#include "script/script_parser.h"

namespace vantrell::tool {

struct ValueNote {
  size_t call;      // 0-based, in the script's order
  size_t argument;  // 0-based among the call's written arguments
  int value;        // as written
  // The value within the range the filters tell apart (keys 0-255,
  // tolerances 0-256) that acts as `value`; for a colour, the $RRGGBB colour
  // whose key is the nearest to the one `value` gives.
  int used;
  std::string text;  // one line, naming the call and the argument
};

// The notes of the script's calls of the key functions, in the order of
// the calls and their arguments; none for a call the host would refuse
// (another name, another number of arguments). `convert` is the plug-in's
// RGB key conversion; without it RGBOsmerin's calls get none.
std::vector<ValueNote> valueNotes(host::HostEnvironment& env,
                                  const std::vector<script::Call>& calls,
                                  const analysis::RgbConverter* convert);

// The same, through the plug-in's own conversion when it has RGBOsmerin.
std::vector<ValueNote> valueNotes(host::HostEnvironment& env,
                                  const std::vector<script::Call>& calls);

}  // namespace vantrell::tool
