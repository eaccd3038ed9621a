/*
 * Prepares demuxing contexts that carry their log and stop on an interrupt, recognises formats by
 * demuxer name, and detects a Y4M input cut off within a frame.
 */
#include "media/ffmpeg_input.h"

#include <cstring>

#include "media/interrupt.h"
#include "media/media_error.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace vantrell::media {

namespace {

// FFmpeg asks before each read and again when a signal breaks one off.
int stopWhenInterrupted(void*) {
  // Nonzero makes FFmpeg abandon the blocking operation.
  return interrupted() ? 1 : 0;
}

}  // namespace

bool isY4m(const AVFormatContext* fmt) {
  return std::strcmp(fmt->iformat->name, "yuv4mpegpipe") == 0;
}

bool isMov(const AVFormatContext* fmt) {
  // This demuxer's name is a comma-separated list, so only its first entry is compared.
  return std::strncmp(fmt->iformat->name, "mov,", 4) == 0;
}

bool isText(const AVFormatContext* fmt) {
  return std::strcmp(fmt->iformat->name, "tty") == 0;
}

AVFormatContext* newFormatContext(FfmpegLog* log) {
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return nullptr;
  fmt->opaque = log;
  fmt->interrupt_callback = {stopWhenInterrupted, nullptr};
  return fmt;
}

void checkNotTruncated(const AVFormatContext* fmt, int64_t consumed, const std::string& name,
                       long long frame) {
  // At the end of input, `consumed` 264 with the position at 300 means 36 bytes that made no whole
  // frame.
  if (isY4m(fmt) && fmt->pb && avio_tell(fmt->pb) > consumed) {
    throw MediaError(name + " is truncated: frame " + std::to_string(frame) + " is incomplete");
  }
}

}  // namespace vantrell::media
