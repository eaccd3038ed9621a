/*
 * Decodes a video through FFmpeg and serves its frames by number. The constructor opens the file,
 * settles the clip's properties and decodes frame 0 on the calling thread; a worker started on
 * first demand decodes the rest in order into window_. GetFrame waits for its frame, takes it out
 * of the window and copies it into a host frame, and asking for an earlier frame restarts decoding
 * from the beginning. mutex_ guards the window and the counters, while dec_ belongs to the worker
 * once that runs and is used without the lock.
 */
#include "host/media/decoder_clip.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace vantrell::media {

namespace {

// FFmpeg's decoder threads meet through atomics that ThreadSanitizer cannot
// see in the uninstrumented library, so a build under it decodes on one.
#if defined(__SANITIZE_THREAD__)
#define VANTRELL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTRELL_TSAN 1
#endif
#endif
#ifdef VANTRELL_TSAN
const int kDecoderThreads = 1;
#else
// hardware_concurrency may return 0 when the number is unknown, and FFmpeg takes a thread count of
// 0 as a request to choose one itself.
const int kDecoderThreads = static_cast<int>(std::min(16u, std::thread::hardware_concurrency()));
#endif

std::string avError(int code) {
  if (code == AVERROR_INVALIDDATA) return "its data is not valid";
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Byte positions of red, green, blue and alpha in a packed RGB pixel; alpha
// -1 for formats without one.
struct PackedLayout {
  AVPixelFormat format;
  int bytes, r, g, b, a;
};
// Formats with an unused fourth byte have -1 for alpha, which makes copyFrame write an opaque 255
// there.
constexpr PackedLayout kPacked[] = {
    {AV_PIX_FMT_RGB24, 3, 0, 1, 2, -1}, {AV_PIX_FMT_BGR24, 3, 2, 1, 0, -1},
    {AV_PIX_FMT_RGBA, 4, 0, 1, 2, 3},   {AV_PIX_FMT_BGRA, 4, 2, 1, 0, 3},
    {AV_PIX_FMT_ARGB, 4, 1, 2, 3, 0},   {AV_PIX_FMT_ABGR, 4, 3, 2, 1, 0},
    {AV_PIX_FMT_RGB0, 4, 0, 1, 2, -1},  {AV_PIX_FMT_BGR0, 4, 2, 1, 0, -1},
    {AV_PIX_FMT_0RGB, 4, 1, 2, 3, -1},  {AV_PIX_FMT_0BGR, 4, 3, 2, 1, -1},
};

const PackedLayout* packedLayout(int format) {
  for (const PackedLayout& l : kPacked) {
    if (l.format == format) return &l;
  }
  return nullptr;
}

// The two formats share a plane layout and differ in value range, which open records in
// fullRange_.
bool isYuv420(int format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

std::string formatName(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name ? name : "unknown";
}

// The frame server's pixel type for an FFmpeg pixel format; 0 if none fits.
unsigned pixelTypeFor(int format) {
  if (isYuv420(format)) return VideoInfo::CS_I420;
  if (const PackedLayout* l = packedLayout(format)) {
    // Only the pixel's byte count matters here, because copyFrame puts the colour bytes in order.
    return l->bytes == 3 ? VideoInfo::CS_BGR24 : VideoInfo::CS_BGR32;
  }
  return 0;
}

MediaError unsupportedFormat(const std::string& name, int format) {
  return MediaError(name + " has pixel format " + formatName(format) +
                    ", which is not 8-bit 4:2:0 or packed RGB; convert it first, e.g. "
                    "ffmpeg -i IN -pix_fmt yuv420p OUT.y4m");
}

void checkSize(const std::string& name, int width, int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width <= 0 || height <= 0) {
    throw MediaError(name + " has frames of " + size + ", which is not a valid size");
  }
  // Each side is bounded separately, and the product is formed in 64 bits so that it cannot
  // overflow.
  if (width > kMaxFrameSide || height > kMaxFrameSide ||
      static_cast<long long>(width) * height > kMaxFramePixels) {
    throw MediaError(name + " has frames of " + size + ", larger than this program takes (" +
                     std::to_string(kMaxFrameSide) + " on a side and " +
                     std::to_string(kMaxFramePixels) + " pixels at most)");
  }
}

// A Y4M file of plain "FRAME" lines holds whole frames to its end; -1 when
// the file's size does not tell so.
int countY4mFrames(AVIOContext* pb, int64_t headerEnd, const AVCodecParameters* par) {
  // An alignment of 1 gives the size without row padding, as the file stores it. A 4x4 4:2:0
  // picture takes 16 + 4 + 4 = 24 bytes, so each frame adds 30 and a body of 300 bytes holds 10.
  const int frameBytes =
      av_image_get_buffer_size(static_cast<AVPixelFormat>(par->format), par->width, par->height, 1);
  const int64_t size = avio_size(pb);
  if (frameBytes <= 0 || size <= headerEnd) return -1;
  const int64_t step = frameBytes + 6;  // "FRAME\n"
  const int64_t body = size - headerEnd;
  if (body % step != 0 || body / step >= INT_MAX) return -1;
  return static_cast<int>(body / step);
}

// Counts the packets of one stream by reading the file through once; -1 if
// that fails. The Y4M reader drops a partial last frame without a word, so
// for Y4M the bytes read must end with the last packet.
int countPackets(const std::string& url, const std::string& name, int stream, bool y4m) {
  // A context of its own leaves the read position of the clip's decoder alone.
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, url.c_str(), nullptr, nullptr) < 0) return -1;
  AVPacket* pkt = av_packet_alloc();
  long long count = 0;
  int64_t consumed = fmt->pb ? avio_tell(fmt->pb) : 0;
  int r = pkt ? 0 : -1;
  while (r >= 0 && (r = av_read_frame(fmt, pkt)) >= 0) {
    // A negative position means unknown, and such a packet does not move the mark.
    if (pkt->pos >= 0) consumed = std::max(consumed, pkt->pos + pkt->size);
    if (pkt->stream_index == stream) ++count;
    av_packet_unref(pkt);
  }
  // At the end of the file, a read position beyond the last whole packet means that the reader
  // swallowed part of another frame.
  const bool truncated = y4m && r == AVERROR_EOF && fmt->pb && avio_tell(fmt->pb) > consumed;
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  if (truncated) {
    // Frames count from 0, so after 10 whole packets, 0 to 9, the incomplete one is number 10.
    throw MediaError(name + " is truncated: frame " + std::to_string(count) + " is incomplete");
  }
  // INT_MAX is excluded because open uses it for an unknown length.
  return r == AVERROR_EOF && count > 0 && count < INT_MAX ? static_cast<int>(count) : -1;
}

}  // namespace

namespace {

// FFmpeg's log callback is process-wide and can run on its decoder threads, so the text is global
// and has a mutex of its own.
std::mutex gLogMutex;
std::string gLoggedError;  // FFmpeg's first error since it was last taken

void keepErrors(void*, int level, const char* format, va_list args) {
  // Smaller levels are more severe, so warnings and chatter leave here.
  if (level > AV_LOG_ERROR) return;
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::lock_guard<std::mutex> lock(gLogMutex);
  if (gLoggedError.empty()) gLoggedError = text.empty() ? "an unnamed error" : text;
}

std::string takeLoggedError() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  return std::exchange(gLoggedError, std::string());
}

}  // namespace

void quietFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(keepErrors); });
}

struct DecoderClip::Decoder {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  // Set once the end of input has been sent; from then on a decoder with nothing to give is
  // finished.
  bool draining = false;
  bool y4m = false;
  int64_t consumed = 0;  // end of the last packet read, in bytes
  int queued = 0;        // packets sent and not yet out as frames

  // These calls accept null pointers, so a Decoder left half built by an exception in open is
  // cleaned up the same way.
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
  }
};

DecoderClip::DecoderClip(const std::string& path, IScriptEnvironment* env)
    : path_(path), env_(env) {
  quietFfmpegLog();
  open(true);
}

DecoderClip::~DecoderClip() {
  {
    // The flag changes under the lock so that the worker cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  demand_.notify_all();
  // The thread exists only if a frame was ever demanded. The join lets a decode in progress finish
  // before dec_ is destroyed.
  if (thread_.joinable()) thread_.join();
}

// Opens the file from its start and builds a fresh decoder. The first call also sets the clip's
// properties and decodes frame 0; a later one, made by the worker to go back, only replaces dec_.
// The decoder stays in a local until it is complete, so an exception leaves dec_ as it was.
void DecoderClip::open(bool first) {
  const std::string url = path_ == "-" ? "pipe:0" : path_;
  const std::string name = quotedName();
  auto dec = std::make_unique<Decoder>();
  int r = avformat_open_input(&dec->fmt, url.c_str(), nullptr, nullptr);
  if (r == AVERROR(ENOENT) || r == AVERROR(EACCES) || r == AVERROR(EISDIR)) {
    throw MediaError("cannot open " + name + ": " + avError(r));
  }
  if (r < 0) {
    throw MediaError("cannot read " + name +
                     ": it is not a video that FFmpeg can read, or its header is damaged");
  }
  dec->y4m = std::strcmp(dec->fmt->iformat->name, "yuv4mpegpipe") == 0;
  // Taken before avformat_find_stream_info, which may read on into the frames.
  const int64_t headerEnd = dec->fmt->pb ? avio_tell(dec->fmt->pb) : 0;
  dec->consumed = headerEnd;
  // A header's frame size is checked before any frame is read or allocated.
  for (unsigned i = 0; i < dec->fmt->nb_streams; ++i) {
    const AVCodecParameters* par = dec->fmt->streams[i]->codecpar;
    // A size of 0x0 means not known yet and passes; it becomes an error only if probing the stream
    // does not find it.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && (par->width != 0 || par->height != 0)) {
      checkSize(name, par->width, par->height);
    }
  }
  r = avformat_find_stream_info(dec->fmt, nullptr);
  if (r < 0) {
    throw MediaError("cannot read " + name + ": it is damaged or truncated (" + avError(r) + ")");
  }
  const AVCodec* codec = nullptr;
  dec->stream = av_find_best_stream(dec->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (dec->stream == AVERROR_DECODER_NOT_FOUND) {
    throw MediaError(name + " holds video that FFmpeg cannot decode");
  }
  if (dec->stream < 0) throw MediaError(name + " holds no video stream");
  AVStream* st = dec->fmt->streams[dec->stream];
  if (st->codecpar->width == 0 && st->codecpar->height == 0) {
    throw MediaError("cannot find the frame size of the video in " + name +
                     (path_ == "-" ? "; a file whose index is at its end, as in most MP4 files, "
                                     "cannot be read from a pipe"
                                   : ""));
  }
  checkSize(name, st->codecpar->width, st->codecpar->height);
  // A format still unnamed is let through, and checkFrame settles it from the first decoded frame.
  if (st->codecpar->format != AV_PIX_FMT_NONE && !pixelTypeFor(st->codecpar->format)) {
    throw unsupportedFormat(name, st->codecpar->format);
  }

  dec->ctx = avcodec_alloc_context3(codec);
  dec->pkt = av_packet_alloc();
  dec->frame = av_frame_alloc();
  if (!dec->ctx || !dec->pkt || !dec->frame) throw MediaError("out of memory opening " + name);
  r = avcodec_parameters_to_context(dec->ctx, st->codecpar);
  if (r < 0) throw MediaError("cannot decode " + name + ": " + avError(r));
  dec->ctx->thread_count = kDecoderThreads;
  r = avcodec_open2(dec->ctx, codec, nullptr);
  if (r < 0) throw MediaError("cannot decode " + name + ": " + avError(r));

  dec_ = std::move(dec);
  if (!first) {
    // Messages from opening the file again are dropped, or decodeFrame would take them for damage.
    takeLoggedError();
    return;
  }

  vi_ = VideoInfo();
  vi_.width = st->codecpar->width;
  vi_.height = st->codecpar->height;
  // The average rate is preferred, then the stream's base rate, then 25 frames per second if
  // neither is positive.
  AVRational rate = st->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
  vi_.fps_numerator = static_cast<unsigned>(rate.num);
  vi_.fps_denominator = static_cast<unsigned>(rate.den);
  const int format = st->codecpar->format;
  vi_.SetPixelType(pixelTypeFor(format));
  fullRange_ = format == AV_PIX_FMT_YUVJ420P || st->codecpar->color_range == AVCOL_RANGE_JPEG;
  switch (st->codecpar->chroma_location) {
    case AVCHROMA_LOC_LEFT: chromaSiting_ = "420mpeg2"; break;
    case AVCHROMA_LOC_TOPLEFT: chromaSiting_ = "420paldv"; break;
    default: chromaSiting_ = "420jpeg"; break;
  }

  // The count comes from the container if it gives one, then from the size of a Y4M file, and last
  // from reading a seekable file through. A pipe can be read only once, so its count stays
  // unknown.
  int count = -1;
  if (st->nb_frames > 0 && st->nb_frames < INT_MAX) {
    count = static_cast<int>(st->nb_frames);
  } else if (path_ != "-" && dec_->fmt->pb && (dec_->fmt->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
    count = dec_->y4m ? countY4mFrames(dec_->fmt->pb, headerEnd, st->codecpar) : -1;
    if (count < 0) count = countPackets(url, name, dec_->stream, dec_->y4m);
  }
  // Errors from opening and counting are reported here, before decodeFrame would take them for its
  // own.
  const std::string logged = takeLoggedError();
  if (!logged.empty()) throw MediaError(name + " is damaged: " + logged);
  countKnown_ = count > 0;
  // With an unknown length the clip claims INT_MAX frames, and hasFrame tells where it really
  // ends.
  vi_.num_frames = countKnown_ ? count : INT_MAX;

  // Some streams name their pixel format only in their first frame.
  FramePtr frame = decodeFrame(0);
  if (!frame) throw MediaError(name + " holds no video frames");
  // Frame 0 is kept for the first request, so the worker begins at frame 1.
  window_[0] = std::move(frame);
  next_ = 1;
}

void DecoderClip::FreeFrame::operator()(AVFrame* f) const {
  av_frame_free(&f);
}

// Holds each decoded frame to the clip's size and format. The pixel type can be unset only for
// frame 0, which the constructor decodes before a worker exists, so it does not change later.
void DecoderClip::checkFrame(const AVFrame* f, int number) {
  const int format = f->format;
  if (vi_.pixel_type == 0) {
    vi_.SetPixelType(pixelTypeFor(format));
    if (vi_.pixel_type == 0) throw unsupportedFormat(quotedName(), format);
  }
  const bool yuv = vi_.IsYV12();
  const PackedLayout* layout = packedLayout(format);
  // The missing layout is tested before layout->bytes is read. A change from RGBA to BGRA passes,
  // because copyFrame looks the layout up for each frame.
  if (f->width != vi_.width || f->height != vi_.height || (yuv ? !isYuv420(format) : !layout) ||
      (!yuv && (layout->bytes == 3) != vi_.IsRGB24())) {
    throw MediaError("the video of " + quotedName() +
                     " changes its size or pixel format at frame " + std::to_string(number));
  }
}

// Runs without mutex_, on a decoded frame that GetFrame has already taken out of the window.
PVideoFrame DecoderClip::copyFrame(const AVFrame* f) const {
  const bool yuv = vi_.IsYV12();
  const PackedLayout* layout = packedLayout(f->format);
  PVideoFrame out = env_->NewVideoFrame(vi_);
  if (yuv) {
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      const int i = plane == PLANAR_Y ? 0 : plane == PLANAR_U ? 1 : 2;
      av_image_copy_plane(out->GetWritePtr(plane), out->GetPitch(plane), f->data[i], f->linesize[i],
                          out->GetRowSize(plane), out->GetHeight(plane));
    }
  } else {
    // The frame server keeps RGB bottom-up, blue first.
    uint8_t* dst = out->GetWritePtr(PLANAR_Y);
    const int pitch = out->GetPitch(PLANAR_Y);
    for (int y = 0; y < vi_.height; ++y) {
      const uint8_t* s = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
      // Rows are stored in reverse: with a height of 4, source row 0 goes to row 3.
      uint8_t* d = dst + static_cast<ptrdiff_t>(vi_.height - 1 - y) * pitch;
      for (int x = 0; x < vi_.width; ++x, s += layout->bytes, d += layout->bytes) {
        d[0] = s[layout->b];
        d[1] = s[layout->g];
        d[2] = s[layout->r];
        if (layout->bytes == 4) d[3] = layout->a < 0 ? 255 : s[layout->a];
      }
    }
  }
  return out;
}

// Returns the next frame in stream order, or null at the end. It asks the decoder for output first
// and feeds it a packet only when it wants input. The number serves error messages and does not
// seek, so the caller must pass the position the decoder has reached.
DecoderClip::FramePtr DecoderClip::decodeFrame(int number) {
  Decoder& d = *dec_;
  for (;;) {
    int r = avcodec_receive_frame(d.ctx, d.frame);
    // The log is read before the result, because FFmpeg can report damage and still return a
    // frame.
    const std::string logged = takeLoggedError();
    if (!logged.empty()) {
      av_frame_unref(d.frame);
      // Frame threads decode ahead, so the frame at fault is not known here.
      throw MediaError(quotedName() + " is damaged: " + logged);
    }
    if (r == 0) {
      --d.queued;
      FramePtr out(av_frame_alloc());
      // Moving the reference empties d.frame for the next call without copying pixels; the unref
      // below matters when the allocation failed.
      if (out) av_frame_move_ref(out.get(), d.frame);
      av_frame_unref(d.frame);
      if (!out) throw MediaError("out of memory decoding " + quotedName());
      checkFrame(out.get(), number);
      return out;
    }
    // While draining, EAGAIN counts as the end, since no more packets will come.
    if (r == AVERROR_EOF || (r == AVERROR(EAGAIN) && d.draining)) return nullptr;
    if (r != AVERROR(EAGAIN)) {
      throw MediaError(quotedName() + " is damaged or truncated at frame " +
                       std::to_string(number) + ": " + avError(r));
    }
    r = av_read_frame(d.fmt, d.pkt);
    if (r == AVERROR_EOF) {
      // The Y4M reader drops a partial last frame without a word.
      if (d.y4m && d.fmt->pb && avio_tell(d.fmt->pb) > d.consumed) {
        throw MediaError(quotedName() + " is truncated: frame " +
                         std::to_string(number + d.queued) + " is incomplete");
      }
      d.draining = true;
      // A null packet makes the decoder give out the frames it still holds, which the next rounds
      // collect.
      avcodec_send_packet(d.ctx, nullptr);
      continue;
    }
    if (r < 0) {
      throw MediaError("cannot read " + quotedName() + " at frame " + std::to_string(number) +
                       ": " + avError(r));
    }
    // Packets of other streams count too, since the mark is compared with the position in the
    // whole file.
    if (d.pkt->pos >= 0) d.consumed = std::max(d.consumed, d.pkt->pos + d.pkt->size);
    if (d.pkt->stream_index != d.stream) {
      av_packet_unref(d.pkt);
      continue;
    }
    if (d.pkt->flags & AV_PKT_FLAG_CORRUPT) {
      av_packet_unref(d.pkt);
      throw MediaError(quotedName() + " is damaged or truncated at frame " +
                       std::to_string(number + d.queued));
    }
    ++d.queued;
    r = avcodec_send_packet(d.ctx, d.pkt);
    // The decoder keeps its own reference to the data, so the packet can be emptied and reused.
    av_packet_unref(d.pkt);
    if (r < 0 && r != AVERROR(EAGAIN)) {
      throw MediaError(quotedName() + " is damaged or truncated at frame " +
                       std::to_string(number) + ": " + avError(r));
    }
  }
}

// Body of the worker thread. It sleeps until there is a frame to decode, a restart or a stop,
// decodes one frame with the lock released, and files the result under the lock.
void DecoderClip::decodeLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    demand_.wait(lock, [this] {
      // Decoding runs up to ahead_ frames past the highest request: with wanted_ 10 and ahead_ 3
      // it goes on through frame 13 and stops when next_ is 14.
      return stopping_ || reopen_ || (!atEnd_ && !failure_ && next_ - ahead_ <= wanted_);
    });
    if (stopping_) return;
    const bool reopen = std::exchange(reopen_, false);
    const unsigned generation = generation_;
    const int number = next_;
    // Used frames are freed here with the lock released, so callers do not wait for that.
    std::vector<FramePtr> spent = std::move(spent_);
    spent_.clear();
    lock.unlock();
    spent.clear();
    FramePtr frame;
    std::exception_ptr failure;
    try {
      if (reopen) open(false);
      frame = decodeFrame(number);
    } catch (...) {
      // An exception leaving the thread would end the program, so it is kept for the callers to
      // rethrow.
      failure = std::current_exception();
    }
    lock.lock();
    // A restart was requested during the decode, so this result belongs to the old position and is
    // discarded. reopen_ is set again by then, and the next round starts over.
    if (generation != generation_) continue;
    if (failure) {
      // The failure stays and keeps the worker asleep until a restart clears it.
      failure_ = failure;
    } else if (!frame) {
      atEnd_ = true;
    } else {
      window_[next_++] = std::move(frame);
      dropOldFrames(windowSize_);
    }
    // Callers may wait for different frames, so all of them wake and look again.
    decoded_.notify_all();
  }
}

// Drops the oldest frames until at most `keep` are left. A frame a caller
// waits for is kept past that, so that every caller gets its frame once it
// is decoded, however far apart the frames asked for are.
void DecoderClip::dropOldFrames(int keep) {
  // With keep 2, frames 4 to 7 held and a caller waiting for 4, the loop drops 5 and 6 and leaves
  // 4 and 7.
  for (auto it = window_.begin(); static_cast<int>(window_.size()) > keep && it != window_.end();) {
    if (waiting_.count(it->first)) {
      ++it;
    } else {
      spent_.push_back(std::move(it->second));
      it = window_.erase(it);
    }
  }
}

// Raises the demand and starts the worker the first time; the caller holds mutex_. Only the worker
// waits on demand_, so waking one thread is enough.
void DecoderClip::want(int n) {
  if (n <= wanted_) return;
  wanted_ = n;
  if (!thread_.joinable()) thread_ = std::thread([this] { decodeLoop(); });
  demand_.notify_one();
}

// Answers without waiting for a decode or asking for one. True also covers a frame that has
// already left the window, and an end or failure that settles the question.
bool DecoderClip::frameReady(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  return n < next_ || atEnd_ || failure_;
}

bool DecoderClip::hasFrame(int n) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (n < 0) return false;
  for (;;) {
    // Tested before the failure, so frames decoded ahead of the damage still count as present.
    if (n < next_) return true;
    if (failure_) std::rethrow_exception(failure_);
    if (atEnd_) return false;
    want(n);
    decoded_.wait(lock);
  }
}

// Waits for frame n and returns a copy of it; negative numbers mean frame 0. The frame leaves the
// window when it is handed out, so asking for it again restarts the file. While a caller waits,
// its entry in waiting_ keeps dropOldFrames from discarding the frame.
PVideoFrame AVSC_CC DecoderClip::GetFrame(int n, IScriptEnvironment*) {
  n = std::max(n, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  // A count rather than a flag, because several callers may wait for the same frame.
  ++waiting_[n];
  // Runs with mutex_ held: before the frame is copied out, or on a failure.
  struct Unpin {
    std::map<int, int>& waiting;
    int n;
    bool done = false;
    void operator()() {
      // done makes a second call harmless. If copyFrame throws while the mutex is released, the
      // destructor then leaves the map alone.
      if (!done && --waiting[n] == 0) waiting.erase(n);
      done = true;
    }
    ~Unpin() { (*this)(); }
  } unpin{waiting_, n};
  try {
    for (;;) {
      auto it = window_.find(n);
      if (it != window_.end()) {
        FramePtr frame = std::move(it->second);
        window_.erase(it);
        unpin();
        // The frame is already here, but raising the demand lets the worker read ahead of it.
        want(n);
        // The copy needs only the frame taken above, so other callers and the worker can go on
        // meanwhile.
        lock.unlock();
        PVideoFrame out = copyFrame(frame.get());
        lock.lock();
        spent_.push_back(std::move(frame));
        return out;
      }
      // The frame was decoded earlier and is gone, and only decoding from the start brings it
      // back.
      if (n < next_) {
        if (path_ == "-") {
          throw MediaError("frame " + std::to_string(n) +
                           " was asked for again, and standard input cannot be read twice");
        }
        // Frames that other callers wait for survive this.
        dropOldFrames(0);
        next_ = 0;
        // Without this reset, want would return early for a number below the old demand and not
        // wake the worker. Other waiting callers raise the demand again when the next decoded
        // frame wakes them.
        wanted_ = -1;
        atEnd_ = false;
        failure_ = nullptr;
        reopen_ = true;
        // Tells the worker that a decode in progress is out of date.
        ++generation_;
      }
      // Comes after the window lookup, so frames decoded before the damage are still delivered.
      if (failure_) std::rethrow_exception(failure_);
      if (atEnd_) {
        // At the end, next_ equals the number of frames decoded.
        throw MediaError("frame " + std::to_string(n) + " is past the end of " + quotedName() +
                         " (" + std::to_string(next_) + " frames)");
      }
      want(n);
      decoded_.wait(lock);
    }
  } catch (const MediaError& e) {
    // The host's script error, as ThrowError raises it.
    throw AvisynthError(e.what());
  }
}

std::string DecoderClip::quotedName() const {
  return path_ == "-" ? "standard input" : "'" + path_ + "'";
}

void DecoderClip::setWindow(int frames, int ahead) {
  std::lock_guard<std::mutex> lock(mutex_);
  windowSize_ = std::max(frames, 1);
  // The requested frame and those read ahead of it must fit together, so a window of 4 allows at
  // most 3 ahead.
  ahead_ = std::clamp(ahead, 0, windowSize_ - 1);
}

}  // namespace vantrell::media
