// The frames a sequential source has read ahead, by number, and the callers
// waiting for each: the bookkeeping that the decoder and the Y4M stream
// reader share. Callers hold the source's lock around all of it.
#pragma once

#include <map>

namespace vantrell::media {

// Drops the oldest frames until at most `keep` are left, handing each to
// `drop`. A frame a caller waits for is kept past that, so that every caller
// gets its frame once it is read, however far apart the frames asked for are.
template <typename Frame, typename Drop>
void dropOldest(std::map<int, Frame>& window, const std::map<int, int>& waiting, int keep,
                Drop drop) {
  for (auto it = window.begin(); static_cast<int>(window.size()) > keep && it != window.end();) {
    if (waiting.count(it->first)) {
      ++it;
    } else {
      drop(std::move(it->second));
      it = window.erase(it);
    }
  }
}

// Marks a caller as waiting for frame n while it lives, or until released.
class WaitPin {
 public:
  WaitPin(std::map<int, int>& waiting, int n) : waiting_(waiting), n_(n) { ++waiting_[n_]; }
  ~WaitPin() { release(); }
  WaitPin(const WaitPin&) = delete;
  WaitPin& operator=(const WaitPin&) = delete;

  void release() {
    if (held_ && --waiting_[n_] == 0) waiting_.erase(n_);
    held_ = false;
  }

 private:
  std::map<int, int>& waiting_;
  int n_;
  bool held_ = true;
};

}  // namespace vantrell::media
