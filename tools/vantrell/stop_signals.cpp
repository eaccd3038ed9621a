#include "tools/vantrell/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "media/common/interrupt.h"

namespace vantrell::tool {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Sent to the waits on input once the run is interrupted; ignored by
// default, so nothing else sends it.
constexpr int kWakeSignal = SIGURG;
// A thread that looked at the flag just before it began to wait missed
// the wake-up before it, and has the next one.
constexpr long kWakeEveryNanoseconds = 50'000'000;

// Never destroyed: the signal thread may use it while the program ends.
media::Interruption& interruption() {
  static media::Interruption* const instance = new media::Interruption;
  return *instance;
}

extern "C" void onWake(int) {}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int sig : kStopSignals) sigaddset(&signals, sig);
  return signals;
}

void wakeWaits(media::Interruption& in) {
  std::lock_guard<std::mutex> lock(in.mutex);
  for (const pthread_t thread : in.waiting) pthread_kill(thread, kWakeSignal);
}

// Waits for a stop signal, sets the flag, then wakes the waits on input
// until the program ends.
void takeStopSignals() {
  const sigset_t signals = stopSignals();
  media::Interruption& in = interruption();
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  in.flag = true;
  const timespec every = {0, kWakeEveryNanoseconds};
  for (;;) {
    wakeWaits(in);
    sig = sigtimedwait(&signals, nullptr, &every);
    if (sig > 0) {
      // The second one does what it does by default.
      signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
      raise(sig);
    }
  }
}

}  // namespace

void catchStopSignals() {
  media::setInterruption(&interruption());
  // Without SA_RESTART, a read that it breaks off fails with EINTR, and the
  // reader sees the flag (media/common/interrupt.h) instead of waiting on.
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = onWake;
  sigaction(kWakeSignal, &action, nullptr);
  // Taken even where the program was started with them ignored, as by a
  // shell's background job; the handler never runs, since every thread
  // blocks them.
  for (const int sig : kStopSignals) sigaction(sig, &action, nullptr);
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    std::thread(takeStopSignals).detach();
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("cannot start the thread that takes Ctrl-C: ") +
                             e.code().message());
  }
}

const std::atomic<bool>& stopRequested() {
  return interruption().flag;
}

}  // namespace vantrell::tool
