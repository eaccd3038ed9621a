#include "media/input/read_ahead.h"

#include <algorithm>
#include <climits>
#include <system_error>
#include <utility>

#include "media/common/interrupt.h"

namespace vantrell::media {

ReadAhead::ReadAhead(std::unique_ptr<FrameReader> reader, ReadFrame first, IScriptEnvironment* env)
    : reader_(std::move(reader)),
      env_(env),
      forwardOnly_(reader_->forwardOnly()),
      known_(reader_->frameCountKnown() ? reader_->videoInfo().num_frames : INT_MAX) {
  keep(0, std::move(first));
  reader_->leaveChecks();
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  demand_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Frames read and never taken (past the range asked for) still run the
  // checks left on them: what those learn (a frame's digest) the reader
  // keeps for later runs. A frame no one takes fails no one.
  const auto checkLeft = [](ReadFrame& frame) {
    if (!frame.check || !frame.frame) return;
    try {
      frame.check(frame.frame);
    } catch (...) {
    }
  };
  for (auto& [n, frame] : window_) checkLeft(frame);
  for (ReadFrame& frame : spent_) checkLeft(frame);
}

// The frame to read next: the lowest one a caller waits for that is not
// read yet, else the next one while reading ahead is wanted. A reader that
// can go back is sent there when that frame is behind it or too far ahead
// to keep the frames in between.
int ReadAhead::nextTarget() const {
  const int on = onward();
  for (const auto& [n, callers] : waiting_) {
    if (window_.count(n) || checking_.count(n) || failureOf(n) || n >= end_) continue;
    if (n < next_) {
      if (forwardOnly_) continue;  // the caller fails; nothing to read for it
      return n;
    }
    return !forwardOnly_ && n - on > windowSize_ ? n : on;
  }
  if (on - ahead_ <= wanted_ && on < end_ && on < failedAt_ && on < known_) return on;
  return -1;
}

std::exception_ptr ReadAhead::failureOf(int n) const {
  if (forwardOnly_) return n >= failedAt_ ? failure_ : nullptr;
  const auto it = failed_.find(n);
  return it != failed_.end() ? it->second : nullptr;
}

// The frames that failed are not read again: reading on passes over them.
int ReadAhead::onward() const {
  int n = next_;
  for (auto it = failed_.find(n); it != failed_.end() && it->first == n; ++it) ++n;
  return n;
}

void ReadAhead::readLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    int target = -1;
    demand_.wait(lock, [&] { return stopping_ || (target = nextTarget()) >= 0; });
    if (stopping_) return;
    // Sent elsewhere, the reader reads on from there only as far as the
    // callers wait, not to the highest frame ever asked for.
    if (target != onward() && !waiting_.empty()) wanted_ = waiting_.rbegin()->first;
    std::vector<ReadFrame> spent = std::move(spent_);
    spent_.clear();
    lock.unlock();
    spent.clear();
    ReadFrame frame;
    std::exception_ptr failure;
    try {
      const WakeOnInterrupt wake;
      frame = reader_->read(target, env_);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !forwardOnly_) {
      failed_[target] = failure;
      next_ = target + 1;
    } else if (failure) {
      if (target < failedAt_) {
        failedAt_ = target;
        failure_ = failure;
      }
    } else if (!frame.frame) {
      end_ = std::min(end_, target);
    } else {
      keep(target, std::move(frame));
      next_ = target + 1;
      for (auto it = window_.begin();
           static_cast<int>(window_.size()) > windowSize_ && it != window_.end();) {
        if (waiting_.count(it->first)) {
          ++it;
        } else {
          spent_.push_back(std::move(it->second));
          it = window_.erase(it);
        }
      }
    }
    read_.notify_all();
  }
}

void ReadAhead::keep(int n, ReadFrame frame) {
  if (static_cast<size_t>(n) >= parity_.size()) parity_.resize(static_cast<size_t>(n) + 1, -1);
  parity_[static_cast<size_t>(n)] = frame.topFieldFirst ? 1 : 0;
  window_[n] = std::move(frame);
}

void ReadAhead::want(int n) {
  wanted_ = std::max(wanted_, n);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { readLoop(); });
    } catch (const std::system_error& e) {
      throw MediaError("cannot start the thread that reads " + reader_->quotedName() +
                       " ahead: " + e.code().message());
    }
  }
  demand_.notify_one();
}

MediaError ReadAhead::pastEnd(int n) const {
  return pastTheEnd(n, reader_->quotedName(), std::min(end_, known_));
}

ReadFrame ReadAhead::take(int n) {
  n = std::max(n, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  if (n >= known_) throw pastEnd(n);
  ++waiting_[n];
  const auto unpin = [&] {
    if (--waiting_[n] == 0) waiting_.erase(n);
  };
  for (;;) {
    const auto it = window_.find(n);
    if (it != window_.end()) {
      ReadFrame frame = std::move(it->second);
      window_.erase(it);
      if (frame.check) {
        bool sound = false;
        try {
          sound = checked(n, frame, lock);
        } catch (...) {
          unpin();
          throw;
        }
        if (!sound) {
          // The reader gives the frame again, checked as it reads it.
          spent_.push_back(std::move(frame));
          want(n);
          continue;
        }
      }
      unpin();
      want(n);
      return frame;
    }
    const std::exception_ptr failure = failureOf(n);
    if (failure || n >= end_ || (forwardOnly_ && n < next_)) {
      unpin();
      if (failure) std::rethrow_exception(failure);
      if (n >= end_) throw pastEnd(n);
      throw readTwice(n, reader_->quotedName());
    }
    want(n);
    read_.wait(lock);
  }
}

// The check runs on the caller's thread, off the reader's, and before the
// caller may write to the frame.
bool ReadAhead::checked(int n, ReadFrame& frame, std::unique_lock<std::mutex>& lock) {
  const std::function<bool(const PVideoFrame&)> check = std::move(frame.check);
  frame.check = nullptr;
  checking_.insert(n);
  lock.unlock();
  bool sound = false;
  std::exception_ptr failure;
  try {
    sound = check(frame.frame);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  checking_.erase(n);
  if (failure) std::rethrow_exception(failure);
  return sound;
}

bool ReadAhead::has(int n) {
  if (n < 0 || n >= known_) return false;
  if (known_ != INT_MAX) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (n < next_) return true;
    if (const std::exception_ptr failure = failureOf(n)) std::rethrow_exception(failure);
    if (n >= end_) return false;
    want(n);
    read_.wait(lock);
  }
}

int ReadAhead::framesSoFar(bool& complete) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A frame that a forward-only reader fails to read ends what an unknown
  // count can show.
  const int end = known_ != INT_MAX ? known_ : std::min(end_, failedAt_);
  complete = end != INT_MAX;
  return complete ? end : next_;
}

bool ReadAhead::ready(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_.count(n) || failureOf(n) || n >= end_ || n >= known_;
}

bool ReadAhead::parity(int n, bool fallback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (n < 0 || static_cast<size_t>(n) >= parity_.size() || parity_[static_cast<size_t>(n)] < 0) {
    return fallback;
  }
  return parity_[static_cast<size_t>(n)] != 0;
}

void ReadAhead::setWindow(int frames, int ahead) {
  std::lock_guard<std::mutex> lock(mutex_);
  windowSize_ = std::max(frames, 1);
  ahead_ = std::clamp(ahead, 0, windowSize_ - 1);
}

}  // namespace vantrell::media
