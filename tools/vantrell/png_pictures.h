// The --png pictures of a run: each requested frame's source, kept as the
// filters pull it, beside its result.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "host/tap_clip.h"
#include "plugin/host_interface.h"
#include "tools/vantrell/options.h"

namespace vantrell::tool {

class PngPictures {
 public:
  explicit PngPictures(std::vector<PngRequest> requests);

  bool empty() const { return requests_.empty(); }
  // The last requested frame; -1 when there is none.
  int lastFrame() const;
  // `source` wrapped so that the requested frames are kept as they pass.
  PClip tap(const PClip& source);
  // Called with every result frame, in any order, from any thread.
  void keepResult(int n, const PVideoFrame& frame);
  // Writes every picture. A requested frame the run never reached throws
  // UsageError: it is past the end of the clip of `frames` frames from 0.
  void writeAll(const VideoInfo& sourceVi, const VideoInfo& resultVi, bool fullRange, int frames);

 private:
  std::vector<PngRequest> requests_;
  host::TapClip* tap_ = nullptr;  // owned by the clip chain
  std::mutex mutex_;
  std::map<int, PVideoFrame> results_;
};

}  // namespace vantrell::tool
