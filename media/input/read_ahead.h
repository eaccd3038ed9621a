// The one read-ahead over any reader that one thread at a time must call,
// in the manner of x264's threaded input: a thread of its own reads, a
// window holds what it has read, callers wait for their frame.
#pragma once

#include <climits>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "media/input/frame_reader.h"

namespace vantrell::media {

// Reads on a thread of its own, so that a decoder's buffers are allocated,
// freed and reused on one thread and stay in the caches. It keeps a few
// frames read past the highest one asked for. A frame far from the reader's
// place, behind it or beyond the window, is read by telling the reader to go
// there (a forward-only reader cannot go back: asking again for a frame it
// gave fails). A frame that fails to read fails each time it is asked for;
// a reader that can go back is then asked for the frames after it as for
// any other, while a forward-only one has lost its place and every later
// frame fails too. A check the reader leaves on a frame runs on the thread
// that takes it, or, on a frame never taken, as the read-ahead closes; a
// frame that fails its check is read again. All
// operations are safe to call from several threads.
class ReadAhead {
 public:
  // `first` is frame 0, read already by whoever opened the reader.
  ReadAhead(std::unique_ptr<FrameReader> reader, ReadFrame first, IScriptEnvironment* env);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  const FrameReader& reader() const { return *reader_; }

  // Frame n, handed out and forgotten. Throws MediaError.
  ReadFrame take(int n);
  // True when frame n exists; where the count is not known, reads on to it.
  bool has(int n);
  // The frames known to exist without reading on: the count once it is
  // known (`complete`), else the frames read so far.
  int framesSoFar(bool& complete);
  // True when taking frame n will not wait for the reader.
  bool ready(int n);
  // The parity of frame n once it is read; `fallback` before.
  bool parity(int n, bool fallback);
  // The most frames held read and not yet taken; older ones are dropped
  // past it. `ahead` of them are read before they are asked for.
  void setWindow(int frames, int ahead);

 private:
  void readLoop();
  // Runs the check the reader left on frame n, taken out of the window;
  // false when it is to be read again.
  bool checked(int n, ReadFrame& frame, std::unique_lock<std::mutex>& lock);
  int nextTarget() const;                     // with mutex_ held; -1 when there is nothing to read
  void keep(int n, ReadFrame frame);          // with mutex_ held
  void want(int n);                           // with mutex_ held
  std::exception_ptr failureOf(int n) const;  // with mutex_ held; null when n has not failed
  int onward() const;                         // with mutex_ held; the frame reading on gives next
  MediaError pastEnd(int n) const;

  const std::unique_ptr<FrameReader> reader_;  // called by the reading thread alone
  IScriptEnvironment* env_;
  const bool forwardOnly_;
  const int known_;  // the frame count, INT_MAX when not known

  std::mutex mutex_;
  std::condition_variable demand_;  // the reading thread waits here for work
  std::condition_variable read_;    // callers wait here for their frame
  std::thread thread_;
  std::map<int, ReadFrame> window_;
  std::map<int, int> waiting_;       // frames callers wait for, with their number of callers
  std::set<int> checking_;           // frames taken whose check runs
  std::vector<signed char> parity_;  // of every frame read: -1 not read, else 0 or 1
  int windowSize_ = 8;
  int ahead_ = 2;
  int next_ = 1;                // number of the frame the reader gives when it reads on
  int wanted_ = -1;             // highest frame asked for
  int end_ = INT_MAX;           // the frame count, once the reader has reached its end
  int failedAt_ = INT_MAX;      // of a forward-only reader
  std::exception_ptr failure_;  // of frame failedAt_; every later frame fails with it
  std::map<int, std::exception_ptr> failed_;  // of a reader that can go back, by frame
  std::vector<ReadFrame> spent_;  // dropped; freed by the reading thread, which made them
  bool stopping_ = false;
};

}  // namespace vantrell::media
