// The preview's strip of the share keyed: the frames it samples, and its
// one job at a time, replaced by the next.
#include "tools/vantrell/preview/strip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantrell::tool::preview {
namespace {

using namespace std::chrono_literals;

TEST(StripFrames, EveryFrameOfAShortClipElseEvenlyFromFirstToLast) {
  EXPECT_TRUE(stripFrames(0, 48).empty());
  EXPECT_EQ(stripFrames(1, 48), std::vector<int>{0});
  EXPECT_EQ(stripFrames(5, 48), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(stripFrames(48, 48).size(), 48u);
  EXPECT_EQ(stripFrames(10, 4), (std::vector<int>{0, 3, 6, 9}));
  // 49 is the first count over the limit of 48, and the largest int is there because a product as
  // small as 2 * (count - 1) no longer fits an int.
  for (const int count : {49, 120, 3000, 2147483647}) {
    const std::vector<int> f = stripFrames(count, 48);
    ASSERT_EQ(f.size(), 48u) << count;
    EXPECT_EQ(f.front(), 0);
    EXPECT_EQ(f.back(), count - 1) << count;
    for (size_t i = 1; i < f.size(); ++i) {
      // Strictly rising numbers mean that no frame is sampled twice. For 120 frames the 47 steps
      // cover 119, so a step may be at most 119 / 47 + 1 = 3.
      EXPECT_GT(f[i], f[i - 1]) << count;
      // Steps differ by at most one frame.
      EXPECT_LE(f[i] - f[i - 1], (count - 1) / 47 + 1) << count;
    }
  }
}

// Polls for about five seconds at least. A timeout records a failure but does not stop the test,
// which then goes on with an empty Status.
Strip::Status waitDone(Strip& strip, const std::string& key) {
  for (int i = 0; i < 500; ++i) {
    const std::optional<Strip::Status> s = strip.status(key);
    // A job that failed stays short of its frame count, so its error has to end the wait as well.
    if (s && (s->done == s->frames.size() || !s->error.empty())) return *s;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the job did not end";
  return {};
}

// A measure that holds frame `at` until let go, so that a test replaces the
// job while that frame is being measured.
class Gate {
 public:
  // Runs on the thread that measures. The wait lets go of the mutex, without which open() could
  // not take it, and once open_ is set a later hold passes straight through.
  void hold(int frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    reached_ = frame;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void waitFor(int frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a frame reached before this call is not missed.
    // The limit turns a job that never gets there into a failure instead of a hang.
    ASSERT_TRUE(changed_.wait_for(lock, 5s, [&] { return reached_ == frame; }));
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Below any frame number, so that waitFor(0) cannot pass before a frame is held.
  int reached_ = -1;
  bool open_ = false;
};

TEST(StripThread, MeasuresEachFrameOnceInOrder) {
  Strip strip;
  int made = 0;
  const auto measure = [&] {
    ++made;
    return Strip::Measure([](int n) { return n / 100.0; });
  };
  const Strip::Status first = strip.follow("a", {0, 5, 9}, measure);
  EXPECT_EQ(first.frames, (std::vector<int>{0, 5, 9}));
  EXPECT_FALSE(first.replacedDone);
  const Strip::Status s = waitDone(strip, "a");
  // Fatal, because the lines below index keyed.
  ASSERT_EQ(s.keyed.size(), 3u);
  EXPECT_EQ(*s.keyed[0], 0.0);
  EXPECT_EQ(*s.keyed[1], 0.05);
  EXPECT_EQ(*s.keyed[2], 0.09);
  // The same job again: its figures, no second measure.
  EXPECT_EQ(strip.follow("a", {0, 5, 9}, measure).done, 3u);
  // The count is of measures made, not of frames measured: following the same key again did not
  // call the maker a second time.
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(strip.status("b"));
}

TEST(StripThread, ANewKeyStopsTheJobAtTheFrameInHand) {
  Strip strip;
  Gate gate;
  std::vector<int> measuredA;
  strip.follow("a", {0, 1, 2, 3, 4, 5}, [&] {
    return Strip::Measure([&](int n) {
      if (n == 2) gate.hold(n);
      measuredA.push_back(n);
      return 0.5;
    });
  });
  gate.waitFor(2);
  // The gate has to be opened from another thread, as follow("b") below blocks this one until
  // frame 2 ends. The pause gives that call time to ask for the replacement first; with the gate
  // opened sooner, job a could go on to frame 3.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.open();
  });
  // Waits for frame 2 to end; frames 0 and 1 were done, 2 is not counted.
  const Strip::Status b =
      strip.follow("b", {7, 8}, [] { return Strip::Measure([](int n) { return n / 10.0; }); });
  // Joined before the fatal check: a failed ASSERT returns at once, and destroying a thread that
  // is still joinable ends the process.
  opener.join();
  ASSERT_TRUE(b.replacedDone);
  EXPECT_EQ(*b.replacedDone, 2u);
  EXPECT_EQ(b.replacedSamples, 6u);
  const Strip::Status done = waitDone(strip, "b");
  EXPECT_EQ(*done.keyed[0], 0.7);
  EXPECT_EQ(*done.keyed[1], 0.8);
  // Frame 2 is in the list though it was not counted as done, and 3 to 5 were never begun.
  EXPECT_EQ(measuredA, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(strip.status("a"));
}

TEST(StripThread, AFrameThatFailsEndsTheJobWithItsReason) {
  Strip strip;
  strip.follow("a", {0, 4, 8}, [] {
    return Strip::Measure([](int n) -> double {
      if (n == 4) throw std::runtime_error("no such frame");
      return 1;
    });
  });
  const Strip::Status s = waitDone(strip, "a");
  // Frame 0 alone counts. Frame 4 threw, and frame 8 after it gets no figure either.
  EXPECT_EQ(s.done, 1u);
  EXPECT_EQ(s.error, "frame 4: no such frame");
  EXPECT_FALSE(s.keyed[1]);
  EXPECT_FALSE(s.keyed[2]);
}

}  // namespace
}  // namespace vantrell::tool::preview
