/*
 * Computes the clip's samples and its key once each, on first request, and turns the key into
 * JSON. Each cache has its own mutex, held while its value is computed, and returns a reference
 * that stays good as long as the object, since a stored value is not replaced. The key's search
 * gets the samples through a callback, so they are read only when a key is looked for.
 */
#include "tools/vantrell/preview/clip_suggestion.h"

namespace vantrell::tool::preview {

const std::vector<analysis::FrameSample>& ClipSamples::get(int frameCount, const Sample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!samples_) {
    // Only what the key needs of each frame is kept.
    std::vector<analysis::FrameSample> read;
    // Read into a local first, so a throw from `sample` leaves the cache empty. Later calls ignore
    // their arguments: the first successful one fixes the frame count.
    for (const int n : analysis::samplePositions(0, frameCount - 1)) read.push_back(sample(n));
    samples_ = std::move(read);
  }
  return *samples_;
}

const ClipKeyFound& ClipSuggestion::find(const std::string& unavailable, const Samples& samples,
                                         const ClipSamples::Sample& sample) {
  // The lock is held through both callbacks, so neither may call find() on this object. A stored
  // reason for being unavailable is final too.
  std::lock_guard<std::mutex> lock(mutex_);
  if (found_) return *found_;
  ClipKeyFound f;
  f.unavailable = unavailable;
  if (f.unavailable.empty()) {
    // A copy, because keyAcrossRange takes a pointer it can change the list through; the frame
    // numbers are gathered afterwards to include frames it adds.
    std::vector<analysis::FrameSample> read = samples();
    f.key = analysis::keyAcrossRange(&read, std::nullopt, sample);
    for (const analysis::FrameSample& s : read) f.frames.push_back(s.frame);
  }
  found_ = std::move(f);
  return *found_;
}

Json keyAcrossJson(const std::vector<int>& frames, const std::optional<analysis::ClipKey>& key,
                   const std::function<Json(const analysis::KeyCall&)>& keyJson) {
  // `frames` must not be empty, as front() and back() are read even when no key was found.
  Json out = {{"first", frames.front()},
              {"last", frames.back()},
              {"samples", frames.size()},
              {"found", key.has_value()}};
  if (!key) return out;
  const analysis::ClipKey& k = *key;
  // The worst frame as the command line names it: the first of the least
  // backdrop keyed.
  const analysis::SampledFrame* worst = nullptr;
  Json failed = Json::array(), missing = Json::array(), parts = Json::array();
  for (const analysis::SampledFrame& s : k.frames) {
    if (!s.found) {
      missing.push_back(s.frame);
      continue;
    }
    // The strict comparison keeps the earliest of equals: shares of 0.9, 0.4 and 0.4 choose the
    // second frame. Frames without a backdrop never get this far.
    if (!worst || s.backdropKeyed < worst->backdropKeyed) worst = &s;
    if (!s.covered) failed.push_back({{"frame", s.frame}, {"backdropKeyed", s.backdropKeyed}});
  }
  for (const analysis::ClipPart& p : k.parts) {
    parts.push_back({{"first", p.first},
                     {"last", p.last},
                     {"key", keyJson(p.call)},
                     {"call", analysis::maskCallText(p.call)}});
  }
  out["holds"] = k.holds;
  out["key"] = keyJson(k.call);
  out["stats"] = statsJson(k.stats);
  out["step"] = k.step;
  // Absent when no sampled frame had a backdrop found.
  if (worst) {
    out["worst"] = {
        {"frame", worst->frame}, {"backdropKeyed", worst->backdropKeyed}, {"keyed", worst->keyed}};
  }
  out["failed"] = failed;
  out["missing"] = missing;
  out["parts"] = parts;
  return out;
}

Json clipKeyJson(const ClipKeyFound& f,
                 const std::function<Json(const analysis::KeyCall&)>& keyJson) {
  if (!f.unavailable.empty()) return {{"available", false}, {"reason", f.unavailable}};
  Json out = {{"available", true}};
  // Merges the key's fields beside "available" in one flat object, rather than nesting them.
  out.update(keyAcrossJson(f.frames, f.key, keyJson));
  return out;
}

}  // namespace vantrell::tool::preview
