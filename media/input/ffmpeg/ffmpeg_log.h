// FFmpeg's log, kept per reader instead of printed: a failure is told once,
// by the caller, and a decoder that conceals damage says so only there.
#pragma once

#include <string>

namespace vantrell::media {

// Silences FFmpeg's own log, so that a failure is told once, by the caller.
// Its errors are kept instead, each for the reader whose context logged it.
// Every reader does this when it opens.
void quietFfmpegLog();

// The errors FFmpeg logs for one reader: those of the format and codec
// contexts whose opaque pointer is this object, and those that name no
// context, logged on a thread while it is the one calling FFmpeg there.
// A codec's frame threads log through copies of its context, which carry
// the opaque pointer.
class FfmpegLog {
 public:
  FfmpegLog();
  ~FfmpegLog();
  FfmpegLog(const FfmpegLog&) = delete;
  FfmpegLog& operator=(const FfmpegLog&) = delete;

  // The first error since the last take; empty when there was none.
  std::string take();
  // Keeps `text` for `log` unless it keeps an error already; nothing for a
  // log that is gone.
  static void keep(FfmpegLog* log, const std::string& text);

  // Marks the log as the one whose reader calls FFmpeg on this thread.
  class Calling {
   public:
    explicit Calling(FfmpegLog* log);
    ~Calling();
    Calling(const Calling&) = delete;
    Calling& operator=(const Calling&) = delete;

   private:
    FfmpegLog* saved_;
  };

 private:
  std::string error_;  // under the log's lock
};

}  // namespace vantrell::media
