/*
 * Picks sample frames and measures them one by one on a background thread, while callers read
 * progress as copies. follow installs a job under mutex_ and wakes the thread; work measures with
 * the mutex released and stores the result only if job_ still has the number it started with. A
 * failed or finished job leaves the thread waiting until another replaces it.
 */
#include "tools/vantrell/preview/strip.h"

#include <exception>
#include <utility>

namespace vantrell::tool::preview {

std::vector<int> stripFrames(int frameCount, int samples) {
  std::vector<int> frames;
  if (frameCount <= 0 || samples <= 0) return frames;
  // One sample is handled here because the spread below divides by samples - 1.
  if (frameCount <= samples || samples == 1) {
    for (int n = 0; n < std::min(frameCount, samples); ++n) frames.push_back(n);
    return frames;
  }
  for (int i = 0; i < samples; ++i) {
    // For 100 frames and 5 samples this gives 0, 24, 49, 74 and 99. The product is taken in long
    // long so that it cannot overflow int.
    frames.push_back(int((long long)i * (frameCount - 1) / (samples - 1)));
  }
  return frames;
}

// thread_ is declared last, so the mutex, the condition variable and the job's fields exist before
// work() uses them.
Strip::Strip() : thread_([this] { work(); }) {}

Strip::~Strip() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a measurement in hand to end, since work() looks at stopping_ only between frames.
  thread_.join();
}

std::optional<Strip::Status> Strip::status(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (job_ == 0 || key != key_) return std::nullopt;
  return status_;
}

Strip::Status Strip::follow(const std::string& key, const std::vector<int>& frames,
                            const std::function<Measure()>& measure) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (job_ != 0 && key == key_) return status_;
  const bool replacing = job_ != 0;
  Status replaced = std::move(status_);
  key_ = key;
  // Runs with mutex_ held, so the callback must not call back into this Strip.
  measure_ = measure();
  status_ = Status();
  status_.frames = frames;
  status_.keyed.assign(frames.size(), std::nullopt);
  ++job_;
  // The frame the old job has in hand, if any, is dropped when it ends: its
  // figures are final now.
  Status answer = status_;
  // Only this answer carries the replaced job's figures; status_ itself does not keep them.
  if (replacing) {
    answer.replacedDone = replaced.done;
    answer.replacedSamples = replaced.frames.size();
  }
  wake_.notify_all();
  return answer;
}

void Strip::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] {
      return stopping_ ||
             (job_ != 0 && status_.error.empty() && status_.done < status_.frames.size());
    });
    if (stopping_) return;
    const unsigned long long job = job_;
    const size_t i = status_.done;
    const int frame = status_.frames[i];
    // A copy, since follow may assign measure_ while the mutex is released.
    const Measure measure = measure_;
    lock.unlock();
    std::optional<double> keyed;
    std::string error;
    try {
      keyed = measure(frame);
    } catch (const std::exception& e) {
      error = "frame " + std::to_string(frame) + ": " + e.what();
    }
    lock.lock();
    if (job == job_) {
      status_.keyed[i] = keyed;
      if (keyed) {
        ++status_.done;
      } else {
        // Never empty, because of the "frame" prefix, so the wait condition turns false and the
        // job stops at this frame.
        status_.error = error;
      }
    }
  }
}

Json stripStatusJson(const Strip::Status& s, int selected) {
  if (s.frames.empty()) return {{"state", "none"}, {"call", selected}};
  Json keyed = Json::array();
  for (const std::optional<double>& k : s.keyed) {
    keyed.push_back(k ? Json(sixPlaces(*k)) : Json(nullptr));
  }
  const char* state = !s.error.empty() ? "failed" : s.done == s.frames.size() ? "done" : "running";
  Json out = {{"state", state},     {"call", selected},
              {"done", s.done},     {"samples", s.frames.size()},
              {"frames", s.frames}, {"keyed", keyed}};
  if (!s.error.empty()) out["error"] = s.error;
  if (s.replacedDone) {
    out["replaced"] = {{"done", *s.replacedDone}, {"samples", s.replacedSamples}};
  }
  return out;
}

}  // namespace vantrell::tool::preview
