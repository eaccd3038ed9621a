// The program's stop signals: SIGINT, SIGTERM and SIGHUP end a run, which
// then fails with status 130. A thread of its own takes them, so no handler
// runs on another thread and FFmpeg's threads and the server's never see a
// signal; the waits on input that media::WakeOnInterrupt marks are woken.
#pragma once

#include <atomic>

namespace vantrell::tool {

// Starts taking the stop signals. Called before any other thread starts:
// the threads made after it inherit that they do not take them. A second
// stop signal ends the program at once. Throws std::runtime_error when the
// thread cannot start.
void catchStopSignals();

// Set once a stop signal has come.
const std::atomic<bool>& stopRequested();

}  // namespace vantrell::tool
