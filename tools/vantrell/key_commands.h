// Finding the key: --pick, --suggest-key and --sheet. The program measures a
// decoded source frame through the host, prints the suggested calls, and
// draws a sheet of masks under tolerances around a call.
#pragma once

#include <string>
#include <vector>

#include "analysis/key_analysis.h"
#include "host/host_environment.h"
#include "media/common/source_clip.h"
#include "media/output/temporary_file.h"
#include "script/script_parser.h"
#include "tools/vantrell/options.h"

namespace vantrell::tool {

// Prints the statistics and the suggested calls, the mask call last, and
// writes each sheet. `calls` is the script, whose last key call the sheets
// are drawn around when neither --pick nor --suggest-key is given; without
// one, each sheet is drawn around the key suggested for its own frame.
// Throws on failure; returns the exit status. No sheet replaces a file of
// `intact` (the input).
int runKeyFinding(const KeyFindingOptions& o, const std::vector<script::Call>& calls,
                  host::HostEnvironment& env, media::SourceClip& source,
                  const std::vector<media::FileIdentity>& intact);

}  // namespace vantrell::tool
