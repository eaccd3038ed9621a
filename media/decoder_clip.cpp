/*
 * Runs the reader on a thread of its own and passes its frames to callers through a window guarded
 * by one mutex. Callers raise the highest wanted number and sleep on one condition variable; the
 * thread sleeps on the other until there is work, and decodes with the mutex released. Going back
 * to a frame no longer held starts a new pass under a new generation number.
 */
#include "media/decoder_clip.h"

#include <algorithm>
#include <utility>

#include "media/frame_window.h"

namespace vantrell::media {

DecoderClip::DecoderClip(const std::string& path, IScriptEnvironment* env)
    : env_(env),
      reader_(std::make_unique<FfmpegReader>(path)),
      name_(reader_->quotedName()),
      stream_(reader_->isStream()),
      vi_(reader_->videoInfo()),
      countKnown_(reader_->frameCountKnown()),
      description_(reader_->description()) {
  keep(0, reader_->next());
  next_ = 1;
}

DecoderClip::~DecoderClip() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that the thread cannot miss it between testing its condition and
    // falling asleep.
    stopping_ = true;
  }
  demand_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DecoderClip::decodeLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    demand_.wait(lock, [this] {
      // With ahead_ 2 and wanted_ 5, decoding goes on while next_ is at most 7, so frames 6 and 7
      // wait ready.
      return stopping_ || reopen_ || (!atEnd_ && !failure_ && next_ - ahead_ <= wanted_);
    });
    if (stopping_) return;
    const bool reopen = std::exchange(reopen_, false);
    const unsigned generation = generation_;
    std::vector<DecodedFrame> spent = std::move(spent_);
    spent_.clear();
    lock.unlock();
    // Freed here, on the decoding thread, while callers can take the mutex.
    spent.clear();
    DecodedFrame frame;
    std::exception_ptr failure;
    try {
      if (reopen) reader_->rewind();
      frame = reader_->next();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // GetFrame asked for a reopening during this decode, so the result belongs to the old pass;
    // reopen_ is still set and the next round rewinds.
    if (generation != generation_) continue;
    if (failure) {
      failure_ = failure;
    } else if (!frame) {
      atEnd_ = true;
    } else {
      keep(next_++, std::move(frame));
      dropOldFrames(windowSize_);
    }
    decoded_.notify_all();
  }
}

void DecoderClip::keep(int n, DecodedFrame frame) {
  // Outlives the window and a reopening, so GetParity can still answer for frames already handed
  // out.
  if (static_cast<size_t>(n) >= parity_.size()) parity_.resize(static_cast<size_t>(n) + 1);
  parity_[static_cast<size_t>(n)] = topFieldFirst(frame.get(), description_.fieldOrder);
  window_[n] = std::move(frame);
}

bool AVSC_CC DecoderClip::GetParity(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (n >= 0 && static_cast<size_t>(n) < parity_.size()) return parity_[static_cast<size_t>(n)];
  return SourceClip::GetParity(n);
}

void DecoderClip::dropOldFrames(int keep) {
  dropOldest(window_, waiting_, keep,
             [this](DecodedFrame frame) { spent_.push_back(std::move(frame)); });
}

void DecoderClip::want(int n) {
  if (n <= wanted_) return;
  wanted_ = n;
  if (!thread_.joinable()) thread_ = std::thread([this] { decodeLoop(); });
  demand_.notify_one();
}

bool DecoderClip::frameReady(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  return n < next_ || atEnd_ || failure_;
}

bool DecoderClip::hasFrame(int n) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (n < 0) return false;
  for (;;) {
    // Tested before failure_ and atEnd_, because frames decoded before either still exist.
    if (n < next_) return true;
    if (failure_) std::rethrow_exception(failure_);
    if (atEnd_) return false;
    want(n);
    decoded_.wait(lock);
  }
}

PVideoFrame AVSC_CC DecoderClip::GetFrame(int n, IScriptEnvironment*) {
  n = std::max(n, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  // Released with mutex_ held: before the frame is copied out, or on a failure.
  WaitPin pin(waiting_, n);
  try {
    for (;;) {
      auto it = window_.find(n);
      if (it != window_.end()) {
        DecodedFrame frame = std::move(it->second);
        window_.erase(it);
        pin.release();
        // Needed even for a frame found in the window: raising wanted_ keeps the thread decoding
        // ahead.
        want(n);
        lock.unlock();
        // On success the picture's ownership passes to the host frame; otherwise `frame` still
        // holds it for the copy.
        PVideoFrame out = shareDecodedFrame(frame, vi_);
        if (out) return out;
        out = copyDecodedFrame(frame.get(), vi_, env_);
        lock.lock();
        spent_.push_back(std::move(frame));
        return out;
      }
      // Decoded but no longer in the window: with next_ at 6, a missing frame 3 was taken or
      // dropped.
      if (n < next_) {
        if (stream_) {
          throw MediaError("frame " + std::to_string(n) +
                           " was asked for again, and standard input cannot be read twice");
        }
        dropOldFrames(0);
        next_ = 0;
        // Callers asleep on other frames raise this again when the new pass's first result wakes
        // them.
        wanted_ = -1;
        atEnd_ = false;
        failure_ = nullptr;
        reopen_ = true;
        ++generation_;
      }
      if (failure_) std::rethrow_exception(failure_);
      if (atEnd_) {
        throw MediaError("frame " + std::to_string(n) + " is past the end of " + name_ + " (" +
                         std::to_string(next_) + " frames)");
      }
      want(n);
      decoded_.wait(lock);
    }
  } catch (const MediaError& e) {
    // The host's script error, as ThrowError raises it.
    throw AvisynthError(e.what());
  }
}

void DecoderClip::setWindow(int frames, int ahead) {
  std::lock_guard<std::mutex> lock(mutex_);
  windowSize_ = std::max(frames, 1);
  // Leaves room for the wanted frame itself: 4 frames with 9 ahead gives 3, and a window of 1
  // gives 0.
  ahead_ = std::clamp(ahead, 0, windowSize_ - 1);
}

SourceClip* openDecoderClip(const std::string& path, IScriptEnvironment* env) {
  return new DecoderClip(path, env);
}

}  // namespace vantrell::media
