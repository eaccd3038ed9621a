// The read-ahead over a scripted reader: forward-only or able to go back,
// of known or unknown length, with frames that fail; its window, and several
// callers at once. The suite's name puts it among the threaded tests that
// run under ThreadSanitizer.
#include "media/input/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/host_environment.h"

namespace vantrell::media {
namespace {

constexpr int kWidth = 16;
constexpr int kHeight = 8;

struct Script {
  int frames = 100;
  bool countKnown = true;
  bool forwardOnly = false;
  std::set<int> failing;  // frames whose read throws
};

// Gives frame n with n written into its first luma bytes, or fails where the
// script says; logs every read.
class ScriptedReader : public FrameReader {
 public:
  explicit ScriptedReader(const Script& script) : script_(script) {
    vi_.width = kWidth;
    vi_.height = kHeight;
    vi_.fps_numerator = 25;
    vi_.SetPixelType(VideoInfo::CS_YV12);
    vi_.num_frames = script.countKnown ? script.frames : INT_MAX;
  }
  ~ScriptedReader() override {
    if (onClose) onClose(checks());
  }

  const VideoInfo& videoInfo() const override { return vi_; }
  bool frameCountKnown() const override { return script_.countKnown; }
  const SourceDescription& description() const override { return description_; }
  std::string quotedName() const override { return "'scripted'"; }
  bool forwardOnly() const override { return script_.forwardOnly; }

  // Once told to, leaves a check on every frame, but on one read again
  // after its check failed.
  void leaveChecks() override { leaving_ = true; }

  ReadFrame read(int n, IScriptEnvironment* env) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reads_.push_back(n);
    }
    if (script_.forwardOnly && n != next_) throw readTwice(n, quotedName());
    next_ = n + 1;
    if (script_.failing.count(n)) throw MediaError("frame " + std::to_string(n) + " is damaged");
    if (n >= script_.frames) return {};
    ReadFrame out;
    out.frame = env->NewVideoFrame(vi_);
    std::memcpy(out.frame->GetWritePtr(PLANAR_Y), &n, sizeof n);
    out.topFieldFirst = n % 2 == 1;
    if (leaving_) {
      std::lock_guard<std::mutex> lock(mutex_);
      readingThreads_.insert(std::this_thread::get_id());
      if (!readAgain_.erase(n)) out.check = [this, n](const PVideoFrame& f) { return check(n, f); };
    }
    return out;
  }

  std::vector<int> reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

  // Frames whose check fails the first time it runs.
  std::set<int> unsound;

  struct Checks {
    std::set<int> passed;  // frames whose check passed
    std::set<int> failed;  // frames whose check failed
    bool onReadingThread = false;
    bool onAnotherFrame = false;
  };
  // Told the checks run, as the read-ahead that owns the reader closes it.
  std::function<void(const Checks&)> onClose;
  Checks checks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
  }

 private:
  bool check(int n, const PVideoFrame& f) {
    int on = -1;
    std::memcpy(&on, f->GetReadPtr(PLANAR_Y), sizeof on);
    std::lock_guard<std::mutex> lock(mutex_);
    checks_.onReadingThread |= readingThreads_.count(std::this_thread::get_id()) != 0;
    checks_.onAnotherFrame |= on != n;
    if (unsound.count(n) && checks_.failed.insert(n).second) {
      // Unlike frame n, so that giving it shows.
      const int unlike = ~n;
      std::memcpy(f->GetWritePtr(PLANAR_Y), &unlike, sizeof unlike);
      readAgain_.insert(n);
      return false;
    }
    checks_.passed.insert(n);
    return true;
  }

  const Script script_;
  VideoInfo vi_;
  SourceDescription description_;
  int next_ = 0;
  bool leaving_ = false;
  mutable std::mutex mutex_;
  std::vector<int> reads_;
  std::set<std::thread::id> readingThreads_;
  std::set<int> readAgain_;
  Checks checks_;
};

int numberOf(const ReadFrame& frame) {
  int n = -1;
  std::memcpy(&n, frame.frame->GetReadPtr(PLANAR_Y), sizeof n);
  return n;
}

// A read-ahead over the scripted reader, frame 0 read by its opener.
class ReadAheadThreads : public ::testing::Test {
 protected:
  ReadAhead& open(const Script& script, const std::set<int>& unsound = {}) {
    auto reader = std::make_unique<ScriptedReader>(script);
    reader->unsound = unsound;
    reader_ = reader.get();
    ReadFrame first = reader->read(0, &env_);
    ahead_ = std::make_unique<ReadAhead>(std::move(reader), std::move(first), &env_);
    return *ahead_;
  }

  // The message frame n fails with; empty when it is given, and then it
  // must be frame n.
  std::string failureOf(int n) {
    try {
      const ReadFrame frame = ahead_->take(n);
      EXPECT_EQ(numberOf(frame), n);
      return {};
    } catch (const MediaError& e) {
      return e.what();
    }
  }

  int readsOf(int n) const {
    const std::vector<int> reads = reader_->reads();
    return static_cast<int>(std::count(reads.begin(), reads.end(), n));
  }

  host::HostEnvironment env_;
  ScriptedReader* reader_ = nullptr;
  std::unique_ptr<ReadAhead> ahead_;
};

TEST_F(ReadAheadThreads, FramesComeInAnyOrderFromAReaderThatGoesBack) {
  ReadAhead& ahead = open({100, true, false, {}});
  for (const int n : {1, 2, 50, 49, 99, 10, 0, 11}) EXPECT_EQ(failureOf(n), "") << n;
  // Frame 50 is far beyond the window: the reader went there.
  EXPECT_EQ(readsOf(25), 0);
  EXPECT_TRUE(ahead.parity(49, false));
  EXPECT_FALSE(ahead.parity(50, true));
  bool complete = false;
  EXPECT_EQ(ahead.framesSoFar(complete), 100);
  EXPECT_TRUE(complete);
  EXPECT_THROW(ahead.take(100), MediaError);
}

// Frame 59 fails; the frames after it and before it are read as ever, and
// asking for 59 again gives its failure without reading it again.
TEST_F(ReadAheadThreads, AFailedFrameFailsAloneWhereTheReaderGoesBack) {
  for (const bool countKnown : {true, false}) {
    SCOPED_TRACE(countKnown ? "count known" : "count unknown");
    ReadAhead& ahead = open({100, countKnown, false, {59}});
    for (int n = 1; n < 59; ++n) ASSERT_EQ(failureOf(n), "") << n;
    EXPECT_EQ(failureOf(59), "frame 59 is damaged");
    for (int n = 60; n < 70; ++n) EXPECT_EQ(failureOf(n), "") << n;
    EXPECT_TRUE(ahead.ready(59));
    EXPECT_EQ(failureOf(59), "frame 59 is damaged");
    EXPECT_EQ(failureOf(30), "");
    // Read on from 30 over the failed frame.
    for (int n = 31; n < 59; ++n) ASSERT_EQ(failureOf(n), "") << n;
    EXPECT_EQ(failureOf(60), "");
    EXPECT_EQ(readsOf(59), 1);
    EXPECT_TRUE(ahead.has(99));
    EXPECT_FALSE(ahead.has(100));
    bool complete = false;
    EXPECT_EQ(ahead.framesSoFar(complete), 100);
    EXPECT_TRUE(complete);
  }
}

// A forward-only reader that fails has lost its place: every later frame
// fails with it, and nothing is read past it.
TEST_F(ReadAheadThreads, AFailureEndsAForwardOnlyReader) {
  ReadAhead& ahead = open({100, false, true, {5}});
  for (int n = 1; n < 5; ++n) ASSERT_EQ(failureOf(n), "") << n;
  EXPECT_EQ(failureOf(5), "frame 5 is damaged");
  EXPECT_EQ(failureOf(6), "frame 5 is damaged");
  EXPECT_EQ(failureOf(50), "frame 5 is damaged");
  EXPECT_THROW(ahead.has(7), MediaError);
  EXPECT_TRUE(ahead.ready(8));
  bool complete = false;
  EXPECT_EQ(ahead.framesSoFar(complete), 5);
  EXPECT_TRUE(complete);
  const std::vector<int> reads = reader_->reads();
  EXPECT_EQ(*std::max_element(reads.begin(), reads.end()), 5);
}

// Frames of unknown length come once, in order; one passed over is gone.
TEST_F(ReadAheadThreads, AForwardOnlyReaderIsReadOnceInOrder) {
  ReadAhead& ahead = open({40, false, true, {}});
  ahead.setWindow(4, 2);
  bool complete = true;
  EXPECT_EQ(ahead.framesSoFar(complete), 1);
  EXPECT_FALSE(complete);
  for (const int n : {1, 2, 3, 20}) EXPECT_EQ(failureOf(n), "") << n;
  EXPECT_EQ(failureOf(10), "frame 10 was asked for again, and 'scripted' cannot be read twice");
  EXPECT_TRUE(ahead.has(39));
  EXPECT_FALSE(ahead.has(40));
  EXPECT_EQ(ahead.framesSoFar(complete), 40);
  EXPECT_TRUE(complete);
  EXPECT_EQ(failureOf(39), "");
  EXPECT_THROW(ahead.take(40), MediaError);
  std::vector<int> inOrder(41);
  for (int n = 0; n <= 40; ++n) inOrder[static_cast<size_t>(n)] = n;
  EXPECT_EQ(reader_->reads(), inOrder);
}

// Reading ahead stops `ahead` frames past the highest asked for, and a
// frame beyond the window is reached by sending the reader there.
TEST_F(ReadAheadThreads, TheWindowBoundsReadingAhead) {
  ReadAhead& ahead = open({100, true, false, {}});
  ahead.setWindow(4, 2);
  EXPECT_EQ(failureOf(10), "");
  while (!ahead.ready(12)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Time for a read too many to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reader_->reads(), (std::vector<int>{0, 10, 11, 12}));
  EXPECT_EQ(failureOf(11), "");
  EXPECT_EQ(failureOf(12), "");
  EXPECT_EQ(readsOf(11), 1);
  EXPECT_EQ(readsOf(12), 1);
}

// Callers on several threads, each taking every fourth frame: each gets its
// own frame, or the failure of a failed one.
TEST_F(ReadAheadThreads, SeveralCallersEachGetTheirFrame) {
  struct Case {
    const char* name;
    Script script;
    int window;
  };
  const Case cases[] = {
      {"goes back", {200, true, false, {59, 123}}, 8},
      {"goes back, count unknown", {200, false, false, {59, 123}}, 8},
      // The window holds every frame, so that no caller finds its frame gone.
      {"forward only", {200, false, true, {}}, 256},
  };
  constexpr int kCallers = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAhead& ahead = open(c.script);
    ahead.setWindow(c.window, 2);
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::mutex unexpectedMutex;
    std::string unexpected;
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int n = t;; n += kCallers) {
          try {
            if (!ahead.has(n)) break;
            if (numberOf(ahead.take(n)) != n) ++wrong;
          } catch (const MediaError& e) {
            ++failed;
            // Any other failure ends this caller, which would otherwise
            // meet it at every frame after.
            if (!c.script.failing.count(n) ||
                std::string(e.what()) != "frame " + std::to_string(n) + " is damaged") {
              ++wrong;
              std::lock_guard<std::mutex> lock(unexpectedMutex);
              unexpected = "frame " + std::to_string(n) + ": " + e.what();
              return;
            }
          }
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong, 0) << unexpected;
    EXPECT_EQ(failed, static_cast<int>(c.script.failing.size()));
    bool complete = false;
    EXPECT_EQ(ahead.framesSoFar(complete), 200);
    EXPECT_TRUE(complete);
  }
}

// The reader leaves a check on each frame: it runs on the thread that takes
// the frame, never the reader's, before the frame is given; a frame that
// fails it is never given, but read again.
TEST_F(ReadAheadThreads, ChecksRunOnTheCallersThreadsAndAFrameFailingOneIsReadAgain) {
  const std::set<int> unsound = {7, 40, 41};
  ReadAhead& ahead = open({100, true, false, {}}, unsound);
  constexpr int kCallers = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int n = t; n < 60; n += kCallers) {
        if (numberOf(ahead.take(n)) != n) ++wrong;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
  const ScriptedReader::Checks checks = reader_->checks();
  EXPECT_FALSE(checks.onReadingThread);
  EXPECT_FALSE(checks.onAnotherFrame);
  EXPECT_EQ(checks.failed, unsound);
  // Frame 0 was read before the reader was told to leave checks.
  for (int n = 1; n < 60; ++n) {
    if (!unsound.count(n)) {
      EXPECT_EQ(checks.passed.count(n), 1u) << n;
    }
  }
  for (const int n : unsound) EXPECT_GE(readsOf(n), 2) << n;
}

// Frames read ahead past the last one taken run their checks as the
// read-ahead closes, so that what the checks learn is not lost; the frames
// taken ran theirs once.
TEST_F(ReadAheadThreads, FramesNeverTakenRunTheirChecksAtTheEnd) {
  ReadAhead& ahead = open({100, true, false, {}});
  ahead.setWindow(4, 2);
  for (int n = 1; n <= 10; ++n) ASSERT_EQ(failureOf(n), "") << n;
  while (!ahead.ready(12)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ScriptedReader::Checks atClose;
  reader_->onClose = [&](const ScriptedReader::Checks& c) { atClose = c; };
  EXPECT_EQ(reader_->checks().passed.count(11), 0u);
  ahead_.reset();
  std::set<int> expected;
  for (int n = 1; n <= 12; ++n) expected.insert(n);
  EXPECT_EQ(atClose.passed, expected);
  EXPECT_FALSE(atClose.onReadingThread);
  EXPECT_FALSE(atClose.onAnotherFrame);
}

}  // namespace
}  // namespace vantrell::media
