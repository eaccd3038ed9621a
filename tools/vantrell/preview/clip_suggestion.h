// The whole clip's key as `--suggest-key` finds it without --frame, on the
// same sampled frames: found once, as the source does not change.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/clip_key.h"
#include "tools/vantrell/preview/answers.h"

namespace vantrell::tool::preview {

struct ClipKeyFound {
  std::string unavailable;               // why it cannot be had; empty: it was looked for
  std::vector<int> frames;               // sampled
  std::optional<analysis::ClipKey> key;  // empty: no backdrop in any sampled frame
};

class ClipSuggestion {
 public:
  // Frame n read and sampled; throws to stop the finding.
  using Sample = std::function<analysis::FrameSample(int n)>;

  // A second asking meanwhile waits for the first. `unavailable` says why
  // the clip cannot be sampled (empty: it can), `frameCount` how many
  // frames it has.
  const ClipKeyFound& find(const std::string& unavailable, int frameCount, const Sample& sample);

 private:
  std::mutex mutex_;
  std::optional<ClipKeyFound> found_;
};

// `keyJson` gives a key call's own fields.
Json clipKeyJson(const ClipKeyFound& f,
                 const std::function<Json(const analysis::KeyCall&)>& keyJson);

}  // namespace vantrell::tool::preview
