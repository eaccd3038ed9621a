/*
 * Drives runPipeline over a small artificial clip and checks what its callers rely on: delivery in
 * order, a bounded number of frames in flight, and a stop at the end of the source, on a failure
 * or on an interrupt. Each test fills a PipelineSettings and passes two callbacks, one that
 * answers whether frame n is there and one that receives the finished frame. The pulls in between
 * take uneven times, so with several threads frames can finish out of order. The callbacks record
 * what they see, and the checks follow once the run has returned or thrown.
 */
#include "tools/vantrell/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "host/host_environment.h"
#include "host/memory_clip.h"

namespace vantrell::tool {
namespace {

// Frames that take uneven times, marked with their number, counting how
// many are being pulled at once.
class SlowClip : public IClip {
 public:
  explicit SlowClip(int failAt = -1) : failAt_(failAt) {
    vi_ = host::makeVideoInfo(VideoInfo::CS_I420, 4, 2, 1000);
  }
  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override {
    const int now = ++pulling_;
    int seen = maxPulling_.load();
    // When another thread changed the maximum first, compare_exchange_weak reloads seen; the loop
    // ends once the recorded maximum is at least now.
    while (now > seen && !maxPulling_.compare_exchange_weak(seen, now)) {
    }
    // The delay lies between 0 and 1200 microseconds: frame 5 waits 0, frame 6 waits 1200, frame 7
    // waits 900. A later frame can thus be ready before an earlier one.
    std::this_thread::sleep_for(std::chrono::microseconds((n * 7919) % 5 * 300));
    --pulling_;
    if (n == failAt_) env->ThrowError("frame %d is broken", n);
    PVideoFrame f = env->NewVideoFrame(vi_);
    f->GetWritePtr()[0] = static_cast<uint8_t>(n);
    return f;
  }
  bool AVSC_CC GetParity(int) override { return false; }
  void AVSC_CC GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void AVSC_CC SetCacheHints(int, int) override {}
  const VideoInfo& AVSC_CC GetVideoInfo() override { return vi_; }
  int maxPulling() const { return maxPulling_; }

 private:
  VideoInfo vi_;
  int failAt_;
  std::atomic<int> pulling_{0}, maxPulling_{0};
};

TEST(Pipeline, ManyThreadsDeliverInOrderWithBoundedFramesInFlight) {
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    host::HostEnvironment env;
    // clip owns the object; the bare pointer is kept to read maxPulling after the run and is valid
    // as long as clip lives.
    auto* slow = new SlowClip();
    const PClip clip = slow;
    PipelineSettings s;
    s.start = 5;
    s.end = 64;
    s.threads = threads;
    s.inFlight = 2 * threads;
    std::mutex m;
    int askedMax = -1;
    std::vector<int> order;
    int heldMax = 0;
    const int got = runPipeline(
        clip, &env, s,
        [&](int n) {
          std::lock_guard<std::mutex> lock(m);
          askedMax = std::max(askedMax, n);
          return true;
        },
        [&](int n, const PVideoFrame& f) {
          EXPECT_EQ(f->GetReadPtr()[0], static_cast<uint8_t>(n));
          std::lock_guard<std::mutex> lock(m);
          // Frames asked for and not yet delivered stay within the bound.
          heldMax = std::max(heldMax, askedMax - n + 1);
          order.push_back(n);
        });
    EXPECT_EQ(got, 60);
    ASSERT_EQ(order.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(order[i], 5 + i);
    // With frame 5 being delivered and 8 the highest asked for, 5 to 8 are held: 8 - 5 + 1 = 4.
    EXPECT_LE(heldMax, s.inFlight);
    EXPECT_LE(slow->maxPulling(), threads);
    if (threads > 1) {
      EXPECT_GT(slow->maxPulling(), 1) << "frames were pulled one at a time";
    }
  }
}

// A sequential source that answers only once it has a frame, and filters
// much faster than it: the work stays on the few threads it needs, rather
// than moving to another thread, with cold caches, for every frame. A
// source that tells that its next frame is not there yet keeps it on one.
TEST(Pipeline, ASlowSourceKeepsTheWorkOnFewThreads) {
  struct Case {
    const char* name;
    std::function<bool(int)> ready;
    size_t mostThreads;
  };
  // The source takes 5 ms a frame and a pull at most about 1.2 ms, so a thread is done well before
  // the next frame comes. In the first case ready stays an empty function.
  const Case cases[] = {
      {"source tells nothing", nullptr, 3},
      {"next frame never ready", [](int) { return false; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::HostEnvironment env;
    const PClip clip = new SlowClip();
    PipelineSettings s;
    s.end = 39;
    s.threads = 8;
    s.inFlight = 10;
    s.ready = c.ready;
    std::mutex m;
    std::set<std::thread::id> pulling;
    std::vector<int> order;
    const int got = runPipeline(
        clip, &env, s,
        [&](int n) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::lock_guard<std::mutex> lock(m);
          // Past the start, while threads may still be starting.
          if (n >= 10) pulling.insert(std::this_thread::get_id());
          return true;
        },
        [&](int n, const PVideoFrame&) { order.push_back(n); });
    EXPECT_EQ(got, 40);
    ASSERT_EQ(order.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
    EXPECT_LE(pulling.size(), c.mostThreads);
  }
}

TEST(Pipeline, EndsWhereTheSourceEnds) {
  host::HostEnvironment env;
  const PClip clip = new SlowClip();
  PipelineSettings s;
  s.end = 1000;
  s.threads = 4;
  s.inFlight = 8;
  std::vector<int> order;
  // The source ends by answering false at 7, long before s.end. That is no error, and the result
  // counts the delivered frames.
  const int got = runPipeline(
      clip, &env, s, [](int n) { return n < 7; },
      [&](int n, const PVideoFrame&) { order.push_back(n); });
  EXPECT_EQ(got, 7);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(Pipeline, AFailedFrameComesAfterTheFramesBeforeIt) {
  host::HostEnvironment env;
  // Frame 9 waits 300 microseconds and frame 8 waits 600, so the failure can happen while earlier
  // frames are still being pulled. It must come after them, reach the caller as the AvisynthError
  // that was thrown, and keep later frames from being delivered.
  const PClip clip = new SlowClip(9);
  PipelineSettings s;
  s.end = 40;
  s.threads = 6;
  s.inFlight = 12;
  std::vector<int> order;
  try {
    runPipeline(
        clip, &env, s, [](int) { return true; },
        [&](int n, const PVideoFrame&) { order.push_back(n); });
    ADD_FAILURE() << "no failure";
  } catch (const AvisynthError& e) {
    EXPECT_STREQ(e.what(), "frame 9 is broken");
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Pipeline, AFailedDeliveryStopsTheRun) {
  host::HostEnvironment env;
  const PClip clip = new SlowClip();
  PipelineSettings s;
  s.end = 500;
  s.threads = 4;
  s.inFlight = 8;
  int delivered = 0;
  EXPECT_THROW(runPipeline(
                   clip, &env, s, [](int) { return true; },
                   [&](int n, const PVideoFrame&) {
                     ++delivered;
                     if (n == 3) throw std::runtime_error("disk full");
                   }),
               std::runtime_error);
  // Frames 0 to 3: the throwing call counted itself first, and nothing may be delivered after it.
  EXPECT_EQ(delivered, 4);
}

TEST(Pipeline, AnInterruptStopsTheRun) {
  host::HostEnvironment env;
  const PClip clip = new SlowClip();
  std::atomic<bool> interrupted{false};
  PipelineSettings s;
  s.end = 999;
  s.threads = 2;
  s.inFlight = 4;
  s.interrupted = &interrupted;
  int delivered = 0;
  try {
    runPipeline(
        clip, &env, s, [](int) { return true; },
        [&](int n, const PVideoFrame&) {
          ++delivered;
          if (n == 5) interrupted = true;
        });
    ADD_FAILURE() << "ran to the end";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "interrupted");
  }
  // Frames 0 to 5. Others may be in flight when the flag is set, yet none of them may be
  // delivered.
  EXPECT_EQ(delivered, 6);
}

}  // namespace
}  // namespace vantrell::tool
