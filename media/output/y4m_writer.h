// YUV4MPEG2 output, as read by ffmpeg and x264.
#pragma once

#include <sys/uio.h>

#include <optional>
#include <string>
#include <vector>

#include "media/common/source_clip.h"
#include "media/output/temporary_file.h"
#include "plugin/host_interface.h"

namespace vantrell::media {

// Writes frames of a YV12 or I420 clip. A file is written as a TemporaryFile
// and takes its real name only in finish(), so a run that fails leaves no
// complete-looking file. "-" is standard output; a path that is not a
// regular file (a FIFO, /dev/null, /dev/stdout) and a descriptor are written
// in place. Errors throw MediaError.
class Y4mWriter {
 public:
  // The header tells what `source` says of the pictures. The files of
  // `intact` (the input) are never written, standard output included.
  Y4mWriter(const std::string& path, const SourceDescription& source,
            const std::vector<FileIdentity>& intact = {});
  // Writes the open descriptor `fd`, named `name` in messages.
  Y4mWriter(int fd, const std::string& name, const SourceDescription& source,
            const std::vector<FileIdentity>& intact = {});
  ~Y4mWriter();
  Y4mWriter(const Y4mWriter&) = delete;
  Y4mWriter& operator=(const Y4mWriter&) = delete;

  // The stream header goes out with the first frame, from its clip's vi.
  void writeFrame(const PVideoFrame& frame, const VideoInfo& vi);
  // For one stream written in parts: the header alone, or frames without it.
  void writeStreamHeader(const VideoInfo& vi);
  void skipStreamHeader() { headerDone_ = true; }
  // True when frames go straight to where they are read (standard output, a
  // FIFO, a device), so that what is written stays written.
  bool inPlace() const { return !temp_ || temp_->inPlace(); }
  // Flushes, closes and renames; after this the writer is spent.
  void finish();

 private:
  void writeDescriptor(int fd, const std::vector<FileIdentity>& intact);
  void checkWritable(const VideoInfo& vi) const;
  // Puts the stream header first in the buffers of the next write.
  void queueHeader(const VideoInfo& vi);
  void writeAll();
  [[noreturn]] void fail(const std::string& what, int err) const;

  std::string name_;  // as messages give it: 'PATH' or standard output
  std::optional<TemporaryFile> temp_;
  int fd_ = -1;
  SourceDescription source_;
  bool headerDone_ = false;
  std::string header_;      // kept until the first frame is written
  std::vector<iovec> iov_;  // the pieces of one frame
};

// "YUV4MPEG2 W.. H.. F..:.. I. A..:.. C420...", with FFmpeg's
// XCOLORRANGE=FULL for full range, and its line end. The field order is the
// clip's (its image_type bits), else the source's; the sample aspect ratio
// is the source's, A0:0 when unknown.
std::string y4mHeader(const VideoInfo& vi, const SourceDescription& source);

}  // namespace vantrell::media
