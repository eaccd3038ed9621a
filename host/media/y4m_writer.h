// YUV4MPEG2 output, as read by ffmpeg and x264.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/media/temporary_file.h"
#include "plugin/host_interface.h"

namespace vantrell::media {

// Writes frames of a YV12 or I420 clip. A file is written under a temporary
// name in its own folder and takes its real name only in finish(), so a run
// that fails leaves no complete-looking file. "-" is standard output; a path
// that exists and is not a regular file (a FIFO, /dev/null) is written
// directly. Errors throw MediaError.
class Y4mWriter {
 public:
  Y4mWriter(const std::string& path, bool fullRange, const std::string& chromaSiting = "420jpeg");
  ~Y4mWriter();
  Y4mWriter(const Y4mWriter&) = delete;
  Y4mWriter& operator=(const Y4mWriter&) = delete;

  // The stream header goes out with the first frame, from its clip's vi.
  void writeFrame(const PVideoFrame& frame, const VideoInfo& vi);
  // For one stream written in parts: the header alone, or frames without it.
  void writeStreamHeader(const VideoInfo& vi);
  void skipStreamHeader() { headerDone_ = true; }
  // Flushes, closes and renames; after this the writer is spent.
  void finish();

 private:
  void checkWritable(const VideoInfo& vi) const;
  void writeAll(const uint8_t* data, size_t size);
  [[noreturn]] void fail(const std::string& what, int err) const;

  std::string path_;
  std::optional<TemporaryFile> temp_;
  int fd_ = -1;
  bool ownsFd_ = false;
  bool fullRange_;
  std::string chromaSiting_;
  bool headerDone_ = false;
  std::vector<uint8_t> buffer_;
};

// "YUV4MPEG2 W.. H.. F..:.. Ip A1:1 C420jpeg" and its line end, with the
// given chroma siting and, for full range, FFmpeg's XCOLORRANGE=FULL.
std::string y4mHeader(const VideoInfo& vi, bool fullRange,
                      const std::string& chromaSiting = "420jpeg");

}  // namespace vantrell::media
