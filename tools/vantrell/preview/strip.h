// The share keyed across the clip, measured on sampled frames on a thread of
// its own while the page goes on: one job at a time, replaced (and so
// stopped) by the next script the page sends.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/vantrell/preview/answers.h"

namespace vantrell::tool::preview {

// The frames a strip samples: every frame of a short clip, else `samples`
// spread evenly from the first to the last.
std::vector<int> stripFrames(int frameCount, int samples);

class Strip {
 public:
  // The share keyed of one frame; called on the strip's thread. Throws
  // std::exception for a frame that cannot be measured.
  using Measure = std::function<double(int frame)>;

  struct Status {
    std::vector<int> frames;
    std::vector<std::optional<double>> keyed;  // per frame, once measured
    size_t done = 0;                           // frames measured
    std::string error;                         // the first failure; the job stops there
    // The job this call replaced, with how far it had come when it stopped.
    std::optional<size_t> replacedDone;
    size_t replacedSamples = 0;
  };

  Strip();
  ~Strip();
  Strip(const Strip&) = delete;
  Strip& operator=(const Strip&) = delete;

  // The status of the current job when it is named `key`.
  std::optional<Status> status(const std::string& key);
  // The status of the job named `key`. A key other than the current job's
  // stops that job, without waiting for the frame it measures, and starts
  // one over `frames` (`measure` is called only for a new job).
  Status follow(const std::string& key, const std::vector<int>& frames,
                const std::function<Measure()>& measure);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;  // the thread waits here for a job
  std::string key_;
  Measure measure_;
  Status status_;
  unsigned long long job_ = 0;  // counts the jobs started
  bool stopping_ = false;
  std::thread thread_;
};

// The strip as the page reads it: its state, the frames and their shares,
// for the selected call.
Json stripStatusJson(const Strip::Status& s, int selected);

}  // namespace vantrell::tool::preview
