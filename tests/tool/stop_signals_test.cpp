// The program's stop signals, each case in a child process of its own, since
// how signals are taken is the whole process's.
#include "tools/vantrell/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "media/common/interrupt.h"

namespace vantrell::tool {
namespace {

using std::chrono::milliseconds;

// What a read of an empty pipe on a thread of its own came to.
enum Outcome { kWaiting, kWoken, kRead, kOther };

// A stop signal breaks off the read of the thread that marks its wait, and
// no other: the one that does not mark it reads on when its byte comes.
int wakeOnlyTheMarkedWait() {
  catchStopSignals();
  int marked[2], unmarked[2];
  if (::pipe(marked) != 0 || ::pipe(unmarked) != 0) return 10;
  std::atomic<int> markedOutcome{kWaiting}, unmarkedOutcome{kWaiting};
  const auto readOne = [](int fd, std::atomic<int>& outcome) {
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    outcome = n == 1 ? kRead : n < 0 && errno == EINTR && media::interrupted() ? kWoken : kOther;
  };
  std::thread a([&] {
    const media::WakeOnInterrupt wake;
    readOne(marked[0], markedOutcome);
  });
  std::thread b([&] { readOne(unmarked[0], unmarkedOutcome); });
  std::this_thread::sleep_for(milliseconds(100));
  ::kill(::getpid(), SIGINT);
  a.join();
  // Time for several rounds of wake-ups to reach the wrong thread.
  std::this_thread::sleep_for(milliseconds(300));
  const int beforeItsByte = unmarkedOutcome;
  if (::write(unmarked[1], "x", 1) != 1) return 11;
  b.join();
  if (!stopRequested()) return 12;
  if (markedOutcome != kWoken) return 20 + markedOutcome;
  if (beforeItsByte != kWaiting) return 30 + beforeItsByte;
  return unmarkedOutcome == kRead ? 0 : 40 + unmarkedOutcome;
}

TEST(StopSignals, AStopSignalWakesOnlyTheMarkedWaits) {
  EXPECT_EXIT(::_exit(wakeOnlyTheMarkedWait()), ::testing::ExitedWithCode(0), "");
}

// A second one ends the program as the signal does by default, while the
// run would still be ending.
TEST(StopSignals, ASecondStopSignalEndsTheProgramAtOnce) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          catchStopSignals();
          ::kill(::getpid(), sig);
          while (!stopRequested()) std::this_thread::sleep_for(milliseconds(1));
          ::kill(::getpid(), sig);
          std::this_thread::sleep_for(std::chrono::seconds(10));
          ::_exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
}

}  // namespace
}  // namespace vantrell::tool
