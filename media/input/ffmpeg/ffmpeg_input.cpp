/*
 * Tells which demuxer FFmpeg chose for a file, picks its video stream, creates format contexts and
 * detects data cut off at the file's end. The format tests compare the name in `iformat`, so they
 * need a context that has been opened. The truncation checks work from byte positions and decode
 * nothing.
 */
#include "media/input/ffmpeg/ffmpeg_input.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "media/common/cpu_count.h"
#include "media/common/interrupt.h"
#include "media/common/media_error.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace vantrell::media {

namespace {

// FFmpeg asks before each read and again when a signal breaks one off.
int stopWhenInterrupted(void*) {
  // Nonzero makes FFmpeg give up the blocking call with AVERROR_EXIT.
  return interrupted() ? 1 : 0;
}

}  // namespace

void warn(const std::string& line) {
  const std::string text = "vantrell: " + line + "\n";
  // A failed write is ignored: the warning is lost and the caller goes on.
  if (::write(STDERR_FILENO, text.data(), text.size()) < 0) return;
}

bool isY4m(const AVFormatContext* fmt) {
  return std::strcmp(fmt->iformat->name, "yuv4mpegpipe") == 0;
}

bool isMov(const AVFormatContext* fmt) {
  // This demuxer's name is a comma-separated list that begins with "mov", hence the prefix match.
  return std::strncmp(fmt->iformat->name, "mov,", 4) == 0;
}

bool isMpegTs(const AVFormatContext* fmt) {
  return std::strcmp(fmt->iformat->name, "mpegts") == 0;
}

bool isImageSequence(const AVFormatContext* fmt) {
  return std::strcmp(fmt->iformat->name, "image2") == 0;
}

bool isText(const AVFormatContext* fmt) {
  return std::strcmp(fmt->iformat->name, "tty") == 0;
}

int ffmpegsVideoStream(const AVFormatContext* fmt) {
  int best = -1;
  long long bestScore = 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    // The default mark is worth five million pixels: a default 640x360 stream scores 5,230,400 and
    // beats 1920x1080 at 2,073,600, but not 3840x2160 at 8,294,400.
    long long score = 1LL * st->codecpar->width * st->codecpar->height +
                      100000000LL * !!(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                      5000000LL * !!(st->disposition & AV_DISPOSITION_DEFAULT);
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) score = 1;
    // A stream of unknown size with neither bonus scores 0 and is not chosen.
    if (score > bestScore) {
      bestScore = score;
      best = static_cast<int>(i);
    }
  }
  return best;
}

AVFormatContext* newFormatContext(FfmpegLog* log) {
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return nullptr;
  fmt->opaque = log;
  // Set before the input is opened, so the open can be interrupted too.
  fmt->interrupt_callback = {stopWhenInterrupted, nullptr};
  return fmt;
}

bool cutShortByEnd(const AVFormatContext* fmt, const AVPacket* pkt) {
  if (!(pkt->flags & AV_PKT_FLAG_CORRUPT) || pkt->pos < 0 || !fmt->pb) return false;
  const int64_t size = avio_size(fmt->pb);
  // A size that cannot be told is negative here, and the packet then does not count as cut.
  return size > 0 && pkt->pos + pkt->size >= size;
}

void checkNotTruncated(const AVFormatContext* fmt, int64_t consumed, const std::string& name,
                       long long frame) {
  if (isY4m(fmt) && fmt->pb && avio_tell(fmt->pb) > consumed) {
    throw MediaError(name + " is truncated: frame " + std::to_string(frame) + " is incomplete");
  }
}

int decoderThreads() {
#if defined(__SANITIZE_THREAD__)
  return 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return 1;
#endif
#endif
  return std::min(16, usableCpus());
}

}  // namespace vantrell::media
