// Where the analysis meets the host: views of the host's frames, and the
// plug-in's own RGB key conversion, reached through the loaded library as the
// host reaches every filter.
#pragma once

#include "host/analysis/key_finding.h"
#include "host/host_environment.h"

namespace vantrell::analysis {

// The planes of a YV12 or I420 frame of the host.
FrameView viewOf(const PVideoFrame& frame);

// Converts by applying RGBOsmerin(colour, 256, 256) to a 2x2 clip: with both
// tolerances at 256 every sample matches, so the output holds the key bytes.
// The plug-in must be loaded in `env`, which must outlive the converter.
// Throws AvisynthError when the plug-in does not provide RGBOsmerin.
RgbConverter pluginRgbConverter(host::HostEnvironment& env);

}  // namespace vantrell::analysis
