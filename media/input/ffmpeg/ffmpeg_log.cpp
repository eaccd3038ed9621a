#include "media/input/ffmpeg/ffmpeg_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/input/ffmpeg/picture_damage.h"

namespace vantrell::media {

namespace {

// A log is kept in the set while it lives, so that a message a context
// logs as its reader closes finds no stale owner.
std::mutex gLogMutex;
std::set<const FfmpegLog*> gLogs;
thread_local FfmpegLog* tCalling = nullptr;

FfmpegLog* ownerOf(void* context) {
  for (int depth = 0; context && depth < 8; ++depth) {
    const AVClass* cls = *static_cast<const AVClass* const*>(context);
    if (!cls) break;
    if (cls == avcodec_get_class()) {
      return static_cast<FfmpegLog*>(static_cast<AVCodecContext*>(context)->opaque);
    }
    if (cls == avformat_get_class()) {
      return static_cast<FfmpegLog*>(static_cast<AVFormatContext*>(context)->opaque);
    }
    if (cls->parent_log_context_offset <= 0) break;
    context = *reinterpret_cast<void* const*>(static_cast<const char*>(context) +
                                              cls->parent_log_context_offset);
  }
  return nullptr;
}

// What a decoder logs while it decodes a picture's data, after it took the
// picture's buffers: a macroblock it cannot decode, and what its error
// concealment then does. Errors logged before (a slice header, the
// reference marking) may be of no picture, or of the one before.
bool ofThePictureDecoded(const char* format) {
  return std::strncmp(format, "error while decoding MB", 23) == 0 ||
         std::strncmp(format, "concealing %d DC", 16) == 0;
}

void keepErrors(void* context, int level, const char* format, va_list args) {
  if (context && format && *static_cast<const AVClass* const*>(context) == avcodec_get_class() &&
      ofThePictureDecoded(format)) {
    pictureErrorLogged(context);
  }
  if (level > AV_LOG_ERROR) return;
  FfmpegLog* log = ownerOf(context);
  if (!log) log = tCalling;
  if (!log) return;
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  FfmpegLog::keep(log, text.empty() ? "an unnamed error" : text);
}

}  // namespace

void quietFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(keepErrors); });
}

FfmpegLog::FfmpegLog() {
  quietFfmpegLog();
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogs.insert(this);
}

FfmpegLog::~FfmpegLog() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogs.erase(this);
}

std::string FfmpegLog::take() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  return std::exchange(error_, std::string());
}

void FfmpegLog::keep(FfmpegLog* log, const std::string& text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  if (gLogs.count(log) && log->error_.empty()) log->error_ = text;
}

FfmpegLog::Calling::Calling(FfmpegLog* log) : saved_(std::exchange(tCalling, log)) {}

FfmpegLog::Calling::~Calling() {
  tCalling = saved_;
}

}  // namespace vantrell::media
