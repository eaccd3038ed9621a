#include "tools/vantrell/preview/clip_suggestion.h"

namespace vantrell::tool::preview {

const ClipKeyFound& ClipSuggestion::find(const std::string& unavailable, int frameCount,
                                         const Sample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (found_) return *found_;
  ClipKeyFound f;
  f.unavailable = unavailable;
  if (f.unavailable.empty()) {
    f.frames = analysis::samplePositions(0, frameCount - 1);
    // Only what the key needs of each frame is kept.
    std::vector<analysis::FrameSample> samples;
    for (const int n : f.frames) samples.push_back(sample(n));
    f.key = analysis::keyAcrossFrames(samples, std::nullopt);
  }
  found_ = std::move(f);
  return *found_;
}

Json clipKeyJson(const ClipKeyFound& f,
                 const std::function<Json(const analysis::KeyCall&)>& keyJson) {
  if (!f.unavailable.empty()) return {{"available", false}, {"reason", f.unavailable}};
  Json out = {{"available", true},
              {"first", f.frames.front()},
              {"last", f.frames.back()},
              {"samples", f.frames.size()},
              {"found", f.key.has_value()}};
  if (!f.key) return out;
  const analysis::ClipKey& k = *f.key;
  // The worst frame as the command line names it: the first of the least
  // backdrop keyed.
  const analysis::SampledFrame* worst = nullptr;
  Json failed = Json::array(), missing = Json::array();
  for (const analysis::SampledFrame& s : k.frames) {
    if (!s.found) {
      missing.push_back(s.frame);
      continue;
    }
    if (!worst || s.backdropKeyed < worst->backdropKeyed) worst = &s;
    if (!s.covered) failed.push_back({{"frame", s.frame}, {"backdropKeyed", s.backdropKeyed}});
  }
  out["holds"] = k.holds;
  out["key"] = keyJson(k.call);
  out["stats"] = statsJson(k.stats);
  out["step"] = k.step;
  if (worst) {
    out["worst"] = {
        {"frame", worst->frame}, {"backdropKeyed", worst->backdropKeyed}, {"keyed", worst->keyed}};
  }
  out["failed"] = failed;
  out["missing"] = missing;
  return out;
}

}  // namespace vantrell::tool::preview
