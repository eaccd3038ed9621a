// The frames sampled across the whole clip, as --suggest-key and --pick
// sample a clip without --start and --end, and the clip's key found on them:
// each found once, as the source does not change.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/clip_key.h"
#include "tools/vantrell/preview/answers.h"

namespace vantrell::tool::preview {

// Kept once read, for the clip's suggestion and every drag's key: at most
// kMostSamples + 2 samples, each under 1 MB whatever the frame's size.
class ClipSamples {
 public:
  // Frame n read and sampled; throws to stop the reading.
  using Sample = std::function<analysis::FrameSample(int n)>;

  // A second asking meanwhile waits for the first. A reading stopped by a
  // throw keeps nothing, and the next asking starts again.
  const std::vector<analysis::FrameSample>& get(int frameCount, const Sample& sample);

 private:
  std::mutex mutex_;
  std::optional<std::vector<analysis::FrameSample>> samples_;
};

struct ClipKeyFound {
  std::string unavailable;               // why it cannot be had; empty: it was looked for
  std::vector<int> frames;               // sampled (read whole, every one)
  std::optional<analysis::ClipKey> key;  // empty: no backdrop in any sampled frame
};

class ClipSuggestion {
 public:
  using Samples = std::function<const std::vector<analysis::FrameSample>&()>;

  // A second asking meanwhile waits for the first. `unavailable` says why
  // the clip cannot be sampled (empty: it can); `sample` reads the frames a
  // short clip with no one call is keyed on as well (see keyAcrossRange).
  const ClipKeyFound& find(const std::string& unavailable, const Samples& samples,
                           const ClipSamples::Sample& sample);

 private:
  std::mutex mutex_;
  std::optional<ClipKeyFound> found_;
};

// A key across the sampled `frames`, the suggestion's or a drag's: which
// frames, whether one call holds, the call, its worst frame, the frames it
// fails and, when none holds, the parts of the clip one call keys.
// `keyJson` gives a key call's own fields.
Json keyAcrossJson(const std::vector<int>& frames, const std::optional<analysis::ClipKey>& key,
                   const std::function<Json(const analysis::KeyCall&)>& keyJson);

Json clipKeyJson(const ClipKeyFound& f,
                 const std::function<Json(const analysis::KeyCall&)>& keyJson);

}  // namespace vantrell::tool::preview
