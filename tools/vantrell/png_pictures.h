// The --png pictures of a run: each requested frame's source, kept as the
// filters pull it, beside its result.
#pragma once

#include <vector>

#include "host/tap_clip.h"
#include "media/output/rgb_conversion.h"
#include "media/output/temporary_file.h"
#include "plugin/host_interface.h"
#include "tools/vantrell/options.h"

namespace vantrell::tool {

class PngPictures {
 public:
  // No picture replaces a file of `intact` (the input).
  PngPictures(std::vector<PngRequest> requests, std::vector<media::FileIdentity> intact);

  bool empty() const { return requests_.empty(); }
  // The last requested frame; -1 when there is none.
  int lastFrame() const;
  // The requested frames, each once, in order.
  std::vector<int> frames() const;
  // `source` wrapped so that the requested frames are kept as they pass.
  PClip tap(const PClip& source);
  // The script's result wrapped the same way.
  PClip tapResult(const PClip& result);
  // Throws MediaError unless every picture's file can be made, so that a
  // run that could not write one fails before its first frame.
  void checkWritable() const;
  // Throws UsageError when a requested frame is past the end of the clip,
  // which the run found to hold `frames` frames from 0.
  void checkReached(int frames) const;
  // Writes every picture, once checkReached holds.
  void writeAll(const VideoInfo& sourceVi, const VideoInfo& resultVi,
                const media::YuvColours& colours, int frames);

 private:
  std::vector<PngRequest> requests_;
  std::vector<media::FileIdentity> intact_;
  // Owned by the clip chain.
  host::TapClip* tap_ = nullptr;
  host::TapClip* resultTap_ = nullptr;
};

}  // namespace vantrell::tool
