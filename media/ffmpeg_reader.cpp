#include "media/ffmpeg_reader.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "host/lent_frame.h"
#include "host/plane_copy.h"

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
    return l->bytes == 3 ? VideoInfo::CS_BGR24 : VideoInfo::CS_BGR32;
  }
  return 0;
}

// 8-bit 4:2:0 with U and V interleaved in one plane, as NV12 and NV21.
bool isSemiPlanar420(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components == 3 && d->log2_chroma_w == 1 &&
         d->log2_chroma_h == 1 && d->comp[0].depth == 8 && d->comp[1].plane == d->comp[2].plane;
}

MediaError unsupportedFormat(const std::string& name, int format) {
  const char* why = isSemiPlanar420(format)
                        ? ", which is 8-bit 4:2:0 with U and V interleaved in one plane, not "
                          "planar 4:2:0 or packed RGB"
                        : ", which is not 8-bit 4:2:0 or packed RGB";
  return MediaError(name + " has pixel format " + formatName(format) + why +
                    "; convert it first, e.g. ffmpeg -i IN -pix_fmt yuv420p OUT.y4m");
}

bool isY4m(const AVFormatContext* fmt) {
  return std::strcmp(fmt->iformat->name, "yuv4mpegpipe") == 0;
}

bool isMov(const AVFormatContext* fmt) {
  return std::strncmp(fmt->iformat->name, "mov,", 4) == 0;
}

// An MP4 or MOV file read from a pipe fails where its index comes after the
// video, as ffmpeg writes it by default: the demuxer cannot go back to it.
MediaError indexAtEnd() {
  return MediaError(
      "standard input is an MP4 or MOV file whose index (moov atom) comes after the video, "
      "which cannot be read from a pipe; give the file by path with -i FILE, or write it "
      "with the index first: ffmpeg -i IN -c copy -movflags +faststart OUT.mp4");
}

bool interlaced(const AVFrame* f) {
#ifdef AV_FRAME_FLAG_INTERLACED
  return (f->flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
  return f->interlaced_frame != 0;
#endif
}

// The Y4M reader drops a partial last frame without a word: bytes read past
// the end of the last packet tell it.
void checkNotTruncated(const AVFormatContext* fmt, int64_t consumed, const std::string& name,
                       long long frame) {
  if (isY4m(fmt) && fmt->pb && avio_tell(fmt->pb) > consumed) {
    throw MediaError(name + " is truncated: frame " + std::to_string(frame) + " is incomplete");
  }
}

// The log's messages go to the reader whose context logged them. A codec's
// frame threads log through copies of its context, which carry its opaque
// pointer; what names no context is told on the thread of the reader that
// called FFmpeg.
std::mutex gLogMutex;
std::set<const FfmpegReader*> gReaders;  // open readers
thread_local FfmpegReader* tCalling = nullptr;

// Marks the reader as the one calling FFmpeg on this thread.
class Calling {
 public:
  explicit Calling(FfmpegReader* reader) : saved_(std::exchange(tCalling, reader)) {}
  ~Calling() { tCalling = saved_; }
  Calling(const Calling&) = delete;
  Calling& operator=(const Calling&) = delete;

 private:
  FfmpegReader* saved_;
};

FfmpegReader* ownerOf(void* context) {
  for (int depth = 0; context && depth < 8; ++depth) {
    const AVClass* cls = *static_cast<const AVClass* const*>(context);
    if (!cls) break;
    if (cls == avcodec_get_class()) {
      return static_cast<FfmpegReader*>(static_cast<AVCodecContext*>(context)->opaque);
    }
    if (cls == avformat_get_class()) {
      return static_cast<FfmpegReader*>(static_cast<AVFormatContext*>(context)->opaque);
    }
    if (cls->parent_log_context_offset <= 0) break;
    context = *reinterpret_cast<void* const*>(static_cast<const char*>(context) +
                                              cls->parent_log_context_offset);
  }
  return nullptr;
}

void keepErrors(void* context, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  FfmpegReader* reader = ownerOf(context);
  if (!reader) reader = tCalling;
  if (!reader) return;
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  keepError(reader, text.empty() ? "an unnamed error" : text);
}

// A Y4M file of plain "FRAME" lines holds whole frames to its end; -1 when
// the file's size does not tell so.
int countY4mFrames(AVIOContext* pb, int64_t headerEnd, const AVCodecParameters* par) {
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
// that fails.
int countPackets(const std::string& url, const std::string& name, int stream, void* owner) {
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return -1;
  fmt->opaque = owner;
  if (avformat_open_input(&fmt, url.c_str(), nullptr, nullptr) < 0) return -1;
  AVPacket* pkt = av_packet_alloc();
  long long count = 0;
  int64_t consumed = fmt->pb ? avio_tell(fmt->pb) : 0;
  int r = pkt ? 0 : -1;
  while (r >= 0 && (r = av_read_frame(fmt, pkt)) >= 0) {
    if (pkt->pos >= 0) consumed = std::max(consumed, pkt->pos + pkt->size);
    if (pkt->stream_index == stream) ++count;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  try {
    if (r == AVERROR_EOF) checkNotTruncated(fmt, consumed, name, count);
  } catch (...) {
    avformat_close_input(&fmt);
    throw;
  }
  avformat_close_input(&fmt);
  return r == AVERROR_EOF && count > 0 && count < INT_MAX ? static_cast<int>(count) : -1;
}

}  // namespace

void keepError(FfmpegReader* reader, const std::string& text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  if (gReaders.count(reader) && reader->loggedError_.empty()) reader->loggedError_ = text;
}

void quietFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(keepErrors); });
}

void FreeAvFrame::operator()(AVFrame* f) const {
  av_frame_free(&f);
}

struct FfmpegReader::Demuxer {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  bool draining = false;
  int64_t headerEnd = 0;
  int64_t consumed = 0;  // end of the last packet read, in bytes
  int queued = 0;        // packets sent and not yet out as frames

  ~Demuxer() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
  }
};

FfmpegReader::FfmpegReader(const std::string& path) : path_(path) {
  quietFfmpegLog();
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gReaders.insert(this);
  }
  try {
    Calling calling(this);
    open();
    const AVStream* st = d_->fmt->streams[d_->stream];
    const std::string name = quotedName();
    vi_.width = st->codecpar->width;
    vi_.height = st->codecpar->height;
    AVRational rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
    vi_.fps_numerator = static_cast<unsigned>(rate.num);
    vi_.fps_denominator = static_cast<unsigned>(rate.den);
    vi_.SetPixelType(pixelTypeFor(st->codecpar->format));

    int count = -1;
    if (st->nb_frames > 0 && st->nb_frames < INT_MAX) {
      count = static_cast<int>(st->nb_frames);
    } else if (!isStream() && d_->fmt->pb && (d_->fmt->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
      count = isY4m(d_->fmt) ? countY4mFrames(d_->fmt->pb, d_->headerEnd, st->codecpar) : -1;
      if (count < 0) count = countPackets(path_, name, d_->stream, this);
    }
    const std::string logged = takeLoggedError();
    if (!logged.empty()) throw damaged(logged);
    countKnown_ = count > 0;
    vi_.num_frames = countKnown_ ? count : INT_MAX;

    first_ = next();
    if (!first_) throw MediaError(name + " holds no video frames");
    number_ = 0;
    describe(first_.get());
  } catch (...) {
    d_.reset();
    std::lock_guard<std::mutex> lock(gLogMutex);
    gReaders.erase(this);
    throw;
  }
}

FfmpegReader::~FfmpegReader() {
  d_.reset();
  std::lock_guard<std::mutex> lock(gLogMutex);
  gReaders.erase(this);
}

std::string FfmpegReader::quotedName() const {
  return inputName(path_);
}

void FfmpegReader::open() {
  const std::string url = isStream() ? "pipe:0" : path_;
  const std::string name = quotedName();
  auto d = std::make_unique<Demuxer>();
  d->fmt = avformat_alloc_context();
  if (!d->fmt) throw MediaError("out of memory opening " + name);
  d->fmt->opaque = this;
  int r = avformat_open_input(&d->fmt, url.c_str(), nullptr, nullptr);
  if (r == AVERROR(ENOENT) || r == AVERROR(EACCES) || r == AVERROR(EISDIR)) {
    throw MediaError("cannot open " + name + ": " + avError(r));
  }
  if (r < 0) {
    throw MediaError("cannot read " + name +
                     ": it is not a video that FFmpeg can read, or its header is damaged");
  }
  d->headerEnd = d->fmt->pb ? avio_tell(d->fmt->pb) : 0;
  d->consumed = d->headerEnd;
  // A header's frame size is checked before any frame is read or allocated.
  for (unsigned i = 0; i < d->fmt->nb_streams; ++i) {
    const AVCodecParameters* par = d->fmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && (par->width != 0 || par->height != 0)) {
      checkFrameSize(name, par->width, par->height);
    }
  }
  r = avformat_find_stream_info(d->fmt, nullptr);
  if (r < 0 && isStream() && isMov(d->fmt)) throw indexAtEnd();
  if (r < 0) {
    throw MediaError("cannot read " + name + ": it is damaged or truncated (" + avError(r) + ")");
  }
  const AVCodec* codec = nullptr;
  d->stream = av_find_best_stream(d->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (d->stream == AVERROR_DECODER_NOT_FOUND) {
    throw MediaError(name + " holds video that FFmpeg cannot decode");
  }
  if (d->stream < 0) throw MediaError(name + " holds no video stream");
  const AVStream* st = d->fmt->streams[d->stream];
  if (st->codecpar->width == 0 && st->codecpar->height == 0) {
    if (isStream() && isMov(d->fmt)) throw indexAtEnd();
    throw MediaError("cannot find the frame size of the video in " + name);
  }
  checkFrameSize(name, st->codecpar->width, st->codecpar->height);
  if (st->codecpar->format != AV_PIX_FMT_NONE && !pixelTypeFor(st->codecpar->format)) {
    throw unsupportedFormat(name, st->codecpar->format);
  }

  d->ctx = avcodec_alloc_context3(codec);
  d->pkt = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (!d->ctx || !d->pkt || !d->frame) throw MediaError("out of memory opening " + name);
  r = avcodec_parameters_to_context(d->ctx, st->codecpar);
  if (r < 0) throw MediaError("cannot decode " + name + ": " + avError(r));
  d->ctx->opaque = this;
  d->ctx->thread_count = kDecoderThreads;
  r = avcodec_open2(d->ctx, codec, nullptr);
  if (r < 0) throw MediaError("cannot decode " + name + ": " + avError(r));
  d_ = std::move(d);
}

void FfmpegReader::rewind() {
  Calling calling(this);
  first_.reset();
  d_.reset();
  open();
  takeLoggedError();
  number_ = 0;
}

void FfmpegReader::describe(const AVFrame* first) {
  const AVStream* st = d_->fmt->streams[d_->stream];
  const AVCodecParameters* par = st->codecpar;
  SourceDescription& desc = description_;

  AVRational sar = st->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) sar = par->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) sar = first->sample_aspect_ratio;
  if (sar.num > 0 && sar.den > 0) {
    av_reduce(&desc.aspectNumerator, &desc.aspectDenominator, sar.num, sar.den, INT_MAX);
  }

  switch (par->field_order) {
    case AV_FIELD_PROGRESSIVE: desc.fieldOrder = FieldOrder::kProgressive; break;
    case AV_FIELD_TT:
    case AV_FIELD_TB: desc.fieldOrder = FieldOrder::kTopFieldFirst; break;
    case AV_FIELD_BB:
    case AV_FIELD_BT: desc.fieldOrder = FieldOrder::kBottomFieldFirst; break;
    default:
      desc.fieldOrder = !interlaced(first) ? FieldOrder::kProgressive
                        : topFieldFirst(first, FieldOrder::kUnknown)
                            ? FieldOrder::kTopFieldFirst
                            : FieldOrder::kBottomFieldFirst;
      break;
  }
  vi_.image_type = imageTypeOf(desc.fieldOrder);

  desc.fullRange =
      par->format == AV_PIX_FMT_YUVJ420P || par->color_range == AVCOL_RANGE_JPEG ||
      (par->color_range == AVCOL_RANGE_UNSPECIFIED &&
       (first->format == AV_PIX_FMT_YUVJ420P || first->color_range == AVCOL_RANGE_JPEG));

  AVColorSpace matrix = par->color_space;
  if (matrix == AVCOL_SPC_UNSPECIFIED || matrix == AVCOL_SPC_RESERVED) matrix = first->colorspace;
  if (matrix != AVCOL_SPC_UNSPECIFIED && matrix != AVCOL_SPC_RESERVED && vi_.IsYV12()) {
    desc.matrix = av_color_space_name(matrix);
  }

  AVChromaLocation siting = par->chroma_location;
  if (siting == AVCHROMA_LOC_UNSPECIFIED) siting = first->chroma_location;
  switch (siting) {
    case AVCHROMA_LOC_LEFT: desc.chromaSiting = "420mpeg2"; break;
    case AVCHROMA_LOC_TOPLEFT: desc.chromaSiting = "420paldv"; break;
    default: desc.chromaSiting = "420jpeg"; break;
  }
}

MediaError FfmpegReader::damaged(const std::string& logged) const {
  if (isStream() && isMov(d_->fmt)) return indexAtEnd();
  return MediaError(quotedName() + " is damaged: " + logged);
}

std::string FfmpegReader::takeLoggedError() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  return std::exchange(loggedError_, std::string());
}

void FfmpegReader::checkFrame(const AVFrame* f) const {
  const int format = f->format;
  const bool yuv = vi_.IsYV12();
  const PackedLayout* layout = packedLayout(format);
  if (f->width != vi_.width || f->height != vi_.height || (yuv ? !isYuv420(format) : !layout) ||
      (!yuv && (layout->bytes == 3) != vi_.IsRGB24())) {
    throw MediaError("the video of " + quotedName() +
                     " changes its size or pixel format at frame " + std::to_string(number_));
  }
}

DecodedFrame FfmpegReader::next() {
  if (first_) {
    ++number_;
    return std::move(first_);
  }
  Calling calling(this);
  Demuxer& d = *d_;
  const std::string name = quotedName();
  for (;;) {
    int r = avcodec_receive_frame(d.ctx, d.frame);
    const std::string logged = takeLoggedError();
    if (!logged.empty()) {
      av_frame_unref(d.frame);
      // Frame threads decode ahead, so the frame at fault is not known here.
      throw damaged(logged);
    }
    if (r == 0) {
      --d.queued;
      DecodedFrame out(av_frame_alloc());
      if (out) av_frame_move_ref(out.get(), d.frame);
      av_frame_unref(d.frame);
      if (!out) throw MediaError("out of memory decoding " + name);
      if (vi_.pixel_type == 0) {
        vi_.SetPixelType(pixelTypeFor(out->format));
        if (vi_.pixel_type == 0) throw unsupportedFormat(name, out->format);
      }
      checkFrame(out.get());
      ++number_;
      return out;
    }
    if (r == AVERROR_EOF || (r == AVERROR(EAGAIN) && d.draining)) return nullptr;
    if (r != AVERROR(EAGAIN)) {
      throw MediaError(name + " is damaged or truncated at frame " + std::to_string(number_) +
                       ": " + avError(r));
    }
    r = av_read_frame(d.fmt, d.pkt);
    if (r == AVERROR_EOF) {
      checkNotTruncated(d.fmt, d.consumed, name, number_ + static_cast<long long>(d.queued));
      d.draining = true;
      avcodec_send_packet(d.ctx, nullptr);
      continue;
    }
    if (r < 0) {
      throw MediaError("cannot read " + name + " at frame " + std::to_string(number_) + ": " +
                       avError(r));
    }
    if (d.pkt->pos >= 0) d.consumed = std::max(d.consumed, d.pkt->pos + d.pkt->size);
    if (d.pkt->stream_index != d.stream) {
      av_packet_unref(d.pkt);
      continue;
    }
    if (d.pkt->flags & AV_PKT_FLAG_CORRUPT) {
      av_packet_unref(d.pkt);
      throw MediaError(name + " is damaged or truncated at frame " +
                       std::to_string(number_ + d.queued));
    }
    ++d.queued;
    r = avcodec_send_packet(d.ctx, d.pkt);
    av_packet_unref(d.pkt);
    if (r < 0 && r != AVERROR(EAGAIN)) {
      throw MediaError(name + " is damaged or truncated at frame " + std::to_string(number_) +
                       ": " + avError(r));
    }
  }
}

bool topFieldFirst(const AVFrame* f, FieldOrder clipOrder) {
  if (!interlaced(f)) return clipOrder == FieldOrder::kTopFieldFirst;
#ifdef AV_FRAME_FLAG_TOP_FIELD_FIRST
  return (f->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
#else
  return f->top_field_first != 0;
#endif
}

PVideoFrame shareDecodedFrame(DecodedFrame& f, const VideoInfo& vi) {
  if (!vi.IsYV12() || !isYuv420(f->format)) return {};
  host::LentPlanes planes;
  for (int i = 0; i < 3; ++i) {
    planes.data[i] = f->data[i];
    planes.pitch[i] = f->linesize[i];
  }
  planes.writable = av_frame_is_writable(f.get()) != 0;
  const auto giveBack = [](void* owner) { FreeAvFrame()(static_cast<AVFrame*>(owner)); };
  PVideoFrame out = host::lendFrame(vi, planes, giveBack, f.get());
  if (out) f.release();
  return out;
}

PVideoFrame copyDecodedFrame(const AVFrame* f, const VideoInfo& vi, IScriptEnvironment* env) {
  PVideoFrame out = env->NewVideoFrame(vi);
  if (vi.IsYV12()) {
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      const int i = plane == PLANAR_Y ? 0 : plane == PLANAR_U ? 1 : 2;
      host::copyPlane(out->GetWritePtr(plane), out->GetPitch(plane), f->data[i], f->linesize[i],
                      out->GetRowSize(plane), out->GetHeight(plane));
    }
    return out;
  }
  const PackedLayout* layout = packedLayout(f->format);
  uint8_t* dst = out->GetWritePtr(PLANAR_Y);
  const int pitch = out->GetPitch(PLANAR_Y);
  for (int y = 0; y < vi.height; ++y) {
    const uint8_t* s = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
    uint8_t* d = dst + static_cast<ptrdiff_t>(vi.height - 1 - y) * pitch;
    for (int x = 0; x < vi.width; ++x, s += layout->bytes, d += layout->bytes) {
      d[0] = s[layout->b];
      d[1] = s[layout->g];
      d[2] = s[layout->r];
      if (layout->bytes == 4) d[3] = layout->a < 0 ? 255 : s[layout->a];
    }
  }
  return out;
}

}  // namespace vantrell::media
