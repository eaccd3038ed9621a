// --report FILE: the share of every frame of the run that the script's key
// call keys, measured as the frames pass on their way to -o (one read of the
// clip), written as a table (.csv) or a plot with the worst frames' masks
// (.png).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analysis/key_analysis.h"
#include "host/host_environment.h"
#include "media/output/temporary_file.h"
#include "plugin/host_interface.h"
#include "script/script_parser.h"

namespace vantrell::tool {

// The lowest frames of the `count` lowest dips of `shares`, the lowest
// first: frames lower than every other within `reach` either side (ties go
// to the earlier frame), so that no two are neighbours in one dip.
std::vector<int> dipLowestFrames(const std::vector<double>& shares, int reach, int count);

class Report {
 public:
  // Throws UsageError unless `path` ends in .csv or .png (in any case).
  static void checkName(const std::string& path);

  // Never replaces a file of `intact` (the input).
  Report(std::string path, std::vector<media::FileIdentity> intact);
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Throws MediaError unless the file can be made, leaving nothing behind.
  void checkWritable() const;
  // Chooses the script's key call: the last Vantrell, else the last Osmerin
  // or RGBOsmerin. Throws UsageError when there is none.
  void chooseKeyCall(const std::vector<script::Call>& calls, host::HostEnvironment& env);
  // The script applied to `source`, the key call's input measured as each
  // frame from `start` on passes. Throws ScriptError as applyScript does.
  PClip apply(host::HostEnvironment& env, const PClip& source,
              const std::vector<script::Call>& calls, int start);
  // Writes the file for the `frames` frames from `start`, every one of
  // which has passed. Throws MediaError.
  void write(int frames);

  struct Measured;

 private:
  std::string path_;
  std::vector<media::FileIdentity> intact_;
  size_t keyIndex_ = 0;
  analysis::KeyCall key_{};
  std::string callText_;
  size_t callCount_ = 0;
  VideoInfo vi_{};
  std::shared_ptr<Measured> measured_;
};

}  // namespace vantrell::tool
