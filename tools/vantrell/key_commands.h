// Finding the key: --pick, --suggest-key and --sheet. The program measures a
// decoded source frame through the host, prints the suggested calls, and
// draws a sheet of masks under tolerances around a call.
#pragma once

#include <string>
#include <vector>

#include "analysis/key_analysis.h"
#include "host/host_environment.h"
#include "media/source_clip.h"
#include "media/temporary_file.h"
#include "script/script_parser.h"

namespace vantrell::tool {

struct KeyFindingOptions {
  bool pick = false;
  analysis::Rect rect;
  bool suggest = false;
  int frame = -1;  // -1: the first frame chosen by --start
  int sheetFrame = -1;
  std::string sheetPath;

  bool active() const { return pick || suggest || sheetFrame >= 0; }
};

// Takes the value of --pick ("X,Y,W,H"), --frame (N) or --sheet (N:FILE).
// Throws UsageError.
void setKeyFindingOption(const std::string& option, const std::string& value, KeyFindingOptions* o);

// Checks the options against each other and against the frame range; fills
// in the default frame. Throws UsageError.
void checkKeyFindingOptions(KeyFindingOptions* o, int start, int end, bool otherOutput);

// Prints the statistics and the suggested calls, the mask call last, and
// writes the sheet. `calls` is the script, whose last key call the sheet is
// drawn around when neither --pick nor --suggest-key is given. Throws on
// failure; returns the exit status. The sheet never replaces a file of
// `intact` (the input).
int runKeyFinding(const KeyFindingOptions& o, const std::vector<script::Call>& calls,
                  host::HostEnvironment& env, media::SourceClip& source,
                  const std::vector<media::FileIdentity>& intact);

}  // namespace vantrell::tool
