// Where the analysis meets the host: views of the host's frames, and the
// plug-in's own RGB key conversion, reached through the loaded library as the
// host reaches every filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/key_analysis.h"
#include "analysis/key_functions.h"
#include "host/host_environment.h"

namespace vantrell::analysis {

// The planes of a YV12 or I420 frame of the host.
FrameView viewOf(const PVideoFrame& frame);

// The key function `name` calls, in any case, as the host looks names up:
// the table's entry when the loaded plug-in registers it with the table's
// signature; null otherwise.
const KeyFunction* findKeyFunction(const host::HostEnvironment& env, const std::string& name);

// The table's function of the kind and form, when the loaded plug-in has it.
const KeyFunction* loadedKeyFunction(const host::HostEnvironment& env, KeyKind kind, KeyForm form);

// Converts by applying RGBOsmerin(colour, 256, 256) to a 2x2 clip: with both
// tolerances at 256 every sample matches, so the output holds the key bytes.
// The plug-in must be loaded in `env`, which must outlive the converter.
// Throws AvisynthError when the plug-in does not provide RGBOsmerin.
RgbConverter pluginRgbConverter(host::HostEnvironment& env);

// A script call of one of the plug-in's key functions, as the plug-in reads
// its arguments.
struct KeyFunctionCall {
  KeyCall key;
  std::string function;  // as registered: "Vantrell", "Osmerin" or "RGBOsmerin"
  int rgb = 0;           // RGBOsmerin's colour
};

// The call `name(args)` when `name` is a key function of the loaded plug-in
// (findKeyFunction) given its arguments; empty otherwise, and for the RGB
// form without `convert`.
std::optional<KeyFunctionCall> keyFunctionCall(host::HostEnvironment& env, const std::string& name,
                                               const std::vector<int32_t>& args,
                                               const RgbConverter* convert);

// The call's text, as maskCallText, snapCallText or rgbSnapCallText writes it
// for its function.
std::string keyFunctionCallText(const KeyFunctionCall& call);

}  // namespace vantrell::analysis
