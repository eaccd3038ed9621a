// The --png pictures of a run: each requested frame's source, kept as the
// filters pull it, beside its result.
#pragma once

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
  // The requested frames, each once, in order.
  std::vector<int> frames() const;
  // `source` wrapped so that the requested frames are kept as they pass.
  PClip tap(const PClip& source);
  // The script's result wrapped the same way.
  PClip tapResult(const PClip& result);
  // Writes every picture. A requested frame the run never reached throws
  // UsageError: it is past the end of the clip of `frames` frames from 0.
  void writeAll(const VideoInfo& sourceVi, const VideoInfo& resultVi, bool fullRange, int frames);

 private:
  std::vector<PngRequest> requests_;
  // Owned by the clip chain.
  host::TapClip* tap_ = nullptr;
  host::TapClip* resultTap_ = nullptr;
};

}  // namespace vantrell::tool
