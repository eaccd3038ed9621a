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

// One --sheet N:FILE.
struct SheetRequest {
  int frame = 0;
  std::string path;
};

struct KeyFindingOptions {
  bool pick = false;
  analysis::Rect rect;
  bool suggest = false;
  int frame = -1;                    // -1: the first frame chosen by --start
  std::vector<SheetRequest> sheets;  // in the order given
  // Without --frame, --pick and --suggest-key key the range --start..--end
  // (-1: to the clip's end), measured on frames sampled across it.
  bool frameGiven = false;
  int start = 0, end = -1;

  bool active() const { return pick || suggest || !sheets.empty(); }
};

// Takes the value of --pick ("X,Y,W,H"), --frame (N) or --sheet (N:FILE).
// Throws UsageError.
void setKeyFindingOption(const std::string& option, const std::string& value, KeyFindingOptions* o);

// Checks the options against each other and against the frame range; fills
// in the default frame. Throws UsageError.
void checkKeyFindingOptions(KeyFindingOptions* o, int start, int end, bool otherOutput);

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
