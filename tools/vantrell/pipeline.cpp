#include "tools/vantrell/pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrell::tool {

namespace {

struct Result {
  PVideoFrame frame;
  std::exception_ptr error;
};

class Pipeline {
 public:
  Pipeline(const PClip& clip, IScriptEnvironment* env, const PipelineSettings& s,
           const std::function<bool(int)>& available)
      : clip_(clip),
        env_(env),
        s_(s),
        available_(available),
        nextClaim_(s.start),
        limit_(s.end + 1),
        nextDeliver_(s.start) {}

  ~Pipeline() { stop(); }

  int run(const std::function<void(int, const PVideoFrame&)>& deliver) {
    const int threads = std::max(1, s_.threads);
    turnCv_ = std::vector<std::condition_variable>(threads);
    granted_.assign(threads, false);
    idle_.reserve(threads);
    workers_.reserve(threads);
    for (int i = 0; i < threads; ++i) {
      const auto cannotStart = [&](const std::string& why) {
        return std::runtime_error("cannot start thread " + std::to_string(i + 1) + " of the " +
                                  std::to_string(threads) + " that compute frames: " + why +
                                  (threads > 1 ? "; ask for fewer with --threads" : ""));
      };
      try {
        workers_.emplace_back([this, i] { work(i); });
      } catch (const std::system_error& e) {
        throw cannotStart(e.code().message());
      } catch (const std::bad_alloc&) {
        throw cannotStart("out of memory");
      }
    }
    int delivered = 0;
    for (;;) {
      Result r;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
          if (s_.interrupted && s_.interrupted->load()) throw std::runtime_error("interrupted");
          if (failure_ || done_.count(nextDeliver_) || nextDeliver_ >= limit_) break;
          doneCv_.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (failure_) std::rethrow_exception(failure_);
        auto it = done_.find(nextDeliver_);
        if (it == done_.end()) break;
        r = std::move(it->second);
        done_.erase(it);
      }
      if (r.error) std::rethrow_exception(r.error);
      deliver(nextDeliver_, r.frame);
      r.frame = PVideoFrame();
      ++delivered;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++nextDeliver_;
      }
      roomCv_.notify_all();
    }
    stop();
    return delivered;
  }

 private:
  // Workers take turns to claim a frame and ask whether it exists; a
  // sequential source answers only once it has the frame, so claims follow
  // its pace. The worker that went idle last goes first: with a source that
  // is slower than the filters, the same few threads do all the work, with
  // their caches warm, and the others sleep.
  bool takeTurn(int worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (turnTaken_ || !idle_.empty()) {
      idle_.push_back(worker);
      turnCv_[worker].wait(lock, [&] { return stopping_ || granted_[worker]; });
      granted_[worker] = false;
      if (stopping_) return false;
    }
    turnTaken_ = true;
    return true;
  }

  void passTurn() {
    int next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.empty()) {
        turnTaken_ = false;
        return;
      }
      next = idle_.back();
      idle_.pop_back();
      granted_[next] = true;
    }
    turnCv_[next].notify_one();
  }

  // What fails in a worker outside a frame's own computing (its
  // bookkeeping's memory, as it runs out) fails the run, said by run(),
  // rather than ending the process.
  void work(int worker) {
    try {
      workOn(worker);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      doneCv_.notify_all();
    }
  }

  void workOn(int worker) {
    bool haveTurn = false;
    for (;;) {
      if (!haveTurn && !takeTurn(worker)) return;
      haveTurn = true;
      int n;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        roomCv_.wait(lock, [this] {
          return stopping_ || nextClaim_ >= limit_ ||
                 nextClaim_ < static_cast<long long>(nextDeliver_) + s_.inFlight;
        });
        if (stopping_ || nextClaim_ >= limit_) {
          lock.unlock();
          passTurn();
          return;
        }
        n = nextClaim_++;
      }
      Result r;
      bool exists = true;
      bool keepTurn = false;
      try {
        exists = available_(n);
        // While the source has not got the next frame, another worker would
        // only wait for it: this one keeps the turn and pulls the next frame
        // itself, with its caches warm.
        keepTurn = exists && s_.ready && !s_.ready(n + 1);
      } catch (...) {
        r.error = std::current_exception();
      }
      if (!keepTurn) {
        passTurn();
        haveTurn = false;
      }
      try {
        if (exists && !r.error) r.frame = clip_->GetFrame(n, env_);
      } catch (...) {
        r.error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!exists) {
          limit_ = std::min(limit_, n);
        } else {
          // Nothing past a failed frame is pulled; the frames before it still go out.
          if (r.error) limit_ = std::min(limit_, n + 1);
          if (n < limit_) done_.emplace(n, std::move(r));
        }
      }
      doneCv_.notify_all();
      roomCv_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    roomCv_.notify_all();
    for (std::condition_variable& cv : turnCv_) cv.notify_all();
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
    done_.clear();
  }

  PClip clip_;
  IScriptEnvironment* env_;
  PipelineSettings s_;
  const std::function<bool(int)>& available_;
  std::mutex mutex_;
  std::condition_variable roomCv_, doneCv_;
  std::map<int, Result> done_;
  std::exception_ptr failure_;  // the first a worker met, under mutex_
  int nextClaim_, limit_, nextDeliver_;
  bool stopping_ = false;
  bool turnTaken_ = false;
  std::vector<int> idle_;  // workers waiting for the turn, the latest last
  std::vector<char> granted_;
  std::vector<std::condition_variable> turnCv_;
  std::vector<std::thread> workers_;
};

}  // namespace

int runPipeline(const PClip& clip, IScriptEnvironment* env, const PipelineSettings& settings,
                const std::function<bool(int)>& available,
                const std::function<void(int, const PVideoFrame&)>& deliver) {
  if (settings.end < settings.start) return 0;
  Pipeline pipeline(clip, env, settings, available);
  return pipeline.run(deliver);
}

}  // namespace vantrell::tool
