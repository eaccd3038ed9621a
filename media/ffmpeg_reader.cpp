#include "media/ffmpeg_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "host/lent_frame.h"
#include "host/plane_copy.h"
#include "media/cpu_count.h"
#include "media/index_cache.h"
#include "media/interrupt.h"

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

int decoderThreads() {
#ifdef VANTRELL_TSAN
  return 1;
#else
  return std::min(16, usableCpus());
#endif
}

// FFmpeg asks before each read and again when a signal breaks one off.
int stopWhenInterrupted(void*) {
  return interrupted() ? 1 : 0;
}

std::string avError(int code) {
  if (code == AVERROR_INVALIDDATA) return "its data is not valid";
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

bool isYuv420(int format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

std::string formatName(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name ? name : "unknown";
}

// The frame server's pixel type for an FFmpeg pixel format; 0 for every
// format the filters refuse, which is all but 8-bit planar 4:2:0.
unsigned pixelTypeFor(int format) {
  return isYuv420(format) ? static_cast<unsigned>(VideoInfo::CS_I420) : 0u;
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
                          "planar 4:2:0"
                        : ", which is not 8-bit planar 4:2:0";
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

// The bytes of one frame of a Y4M file of plain "FRAME" lines, its header
// line included; 0 when the stream's parameters do not give its size.
int64_t y4mFrameStep(const AVCodecParameters* par) {
  const int frameBytes =
      av_image_get_buffer_size(static_cast<AVPixelFormat>(par->format), par->width, par->height, 1);
  return frameBytes <= 0 ? 0 : frameBytes + 6;  // "FRAME\n"
}

// A Y4M file of frames `step` bytes apart holds whole frames to its end; -1
// when the file's size does not tell so.
int countY4mFrames(AVIOContext* pb, int64_t headerEnd, int64_t step) {
  const int64_t size = avio_size(pb);
  if (step <= 0 || size <= headerEnd) return -1;
  const int64_t body = size - headerEnd;
  if (body % step != 0 || body / step >= INT_MAX) return -1;
  return static_cast<int>(body / step);
}

// The bytes of a NAL unit without its emulation-prevention bytes, at most
// `limit` of them.
std::vector<uint8_t> unescaped(const uint8_t* p, size_t size, size_t limit) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < size && out.size() < limit; ++i) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

// Calls f(nal, size) for each NAL unit of a packet, length-prefixed as MP4
// and Matroska keep them (lengthSize 1 to 4) or after start codes (0), until
// f returns false.
template <typename F>
void forEachNal(const uint8_t* p, size_t size, int lengthSize, F f) {
  if (lengthSize > 0) {
    for (size_t at = 0; at + lengthSize <= size;) {
      size_t length = 0;
      for (int i = 0; i < lengthSize; ++i) length = length << 8 | p[at + i];
      at += lengthSize;
      if (length == 0 || length > size - at) return;
      if (!f(p + at, length)) return;
      at += length;
    }
    return;
  }
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 2 < size; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (start != SIZE_MAX && !f(p + start, i - start)) return;
      start = i + 3;
      i += 2;
    }
  }
  if (start != SIZE_MAX && start < size) f(p + start, size - start);
}

// The length field's size of length-prefixed NAL units, from an avcC or
// hvcC header; 0 for start codes.
int nalLengthSize(const AVCodecParameters* par) {
  const uint8_t* x = par->extradata;
  if (!x || par->extradata_size < 7 || x[0] != 1) return 0;
  if (par->codec_id == AV_CODEC_ID_HEVC) return par->extradata_size >= 23 ? (x[21] & 3) + 1 : 0;
  return (x[4] & 3) + 1;
}

// Reads unsigned Exp-Golomb codes, as H.264's slice headers hold them.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool ue(unsigned* value) {
    int zeros = 0;
    while (bit() == 0) {
      if (++zeros > 31 || at_ >= bytes_.size() * 8) return false;
    }
    unsigned v = 1;
    for (int i = 0; i < zeros; ++i) v = v << 1 | bit();
    *value = v - 1;
    return at_ <= bytes_.size() * 8;
  }

 private:
  unsigned bit() {
    const size_t at = at_++;
    return at < bytes_.size() * 8 ? (bytes_[at / 8] >> (7 - at % 8)) & 1 : 1;
  }
  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
};

// True when an H.264 SEI unit holds a recovery point at this picture
// itself with exact match: decoding from it reproduces the pictures after
// it exactly, as from an IDR picture.
bool exactRecoveryPoint(const uint8_t* nal, size_t size) {
  const std::vector<uint8_t> b = unescaped(nal + 1, size - 1, 4096);
  for (size_t at = 0; at < b.size() && b[at] != 0x80;) {
    unsigned type = 0, length = 0;
    while (at < b.size() && b[at] == 0xFF) type += b[at++];
    if (at >= b.size()) return false;
    type += b[at++];
    while (at < b.size() && b[at] == 0xFF) length += b[at++];
    if (at >= b.size()) return false;
    length += b[at++];
    // recovery_frame_cnt 0 (ue "1") then exact_match_flag 1.
    if (type == 6 && length > 0 && at < b.size()) return (b[at] & 0xC0) == 0xC0;
    at += length;
  }
  return false;
}

// True when decoding can start at this packet and reproduce every frame
// from it on in presentation order exactly: for H.264 an IDR picture, or an
// I picture at an exact recovery point (an open GOP's); for HEVC an intra
// random access point, whose leading pictures come before it; for other
// codecs, the container's keyframe mark.
bool startsCleanly(const AVCodecParameters* par, const AVPacket* pkt) {
  const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  if (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC) return key;
  const int lengthSize = nalLengthSize(par);
  bool clean = false;
  bool recovery = false;
  forEachNal(pkt->data, static_cast<size_t>(pkt->size), lengthSize,
             [&](const uint8_t* nal, size_t size) {
               if (size < 2) return true;
               if (par->codec_id == AV_CODEC_ID_HEVC) {
                 const int type = (nal[0] >> 1) & 0x3F;
                 if (type >= 16 && type <= 21) clean = true;
                 return !clean && type >= 32;  // slices end the search
               }
               const int type = nal[0] & 0x1F;
               if (type == 5) clean = true;
               if (type == 6 && exactRecoveryPoint(nal, size)) recovery = true;
               if (type == 1 && recovery) {
                 const std::vector<uint8_t> head = unescaped(nal + 1, size - 1, 16);
                 BitReader bits(head);
                 unsigned firstMb = 0, sliceType = 0;
                 clean = bits.ue(&firstMb) && bits.ue(&sliceType) &&
                         (sliceType % 5 == 2 || sliceType % 5 == 4);
               }
               return !clean && type != 1;
             });
  return clean;
}

// A packet's presentation timestamp; a stream that does not reorder its
// frames may give only decoding timestamps, which are then the same.
int64_t presentationTime(int64_t pts, int64_t dts, const AVCodecParameters* par) {
  return pts != AV_NOPTS_VALUE ? pts : par->video_delay == 0 ? dts : AV_NOPTS_VALUE;
}

// Frames whose presentation place lies further than this from their
// decoding place betray timestamps out of step with the stream (a jump, a
// reset); no encoder reorders so far.
constexpr size_t kMaxReorder = 64;

// Sorts frames taken in decoding order into presentation order, and tells
// whether their timestamps can be trusted to tell them apart.
bool intoPresentationOrder(std::vector<IndexedFrame>& frames) {
  for (const IndexedFrame& f : frames) {
    if (f.pts == AV_NOPTS_VALUE) return false;
  }
  std::vector<size_t> order(frames.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return frames[a].pts < frames[b].pts; });
  std::vector<IndexedFrame> sorted;
  sorted.reserve(frames.size());
  for (size_t rank = 0; rank < order.size(); ++rank) {
    const size_t decoded = order[rank];
    if ((rank > decoded ? rank - decoded : decoded - rank) > kMaxReorder) return false;
    if (rank > 0 && frames[decoded].pts == sorted.back().pts) return false;
    sorted.push_back(frames[decoded]);
  }
  frames = std::move(sorted);
  return true;
}

// Frame numbers as one line's words: "4, 10-12".
std::string frameList(const std::vector<int>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size();) {
    size_t j = i;
    while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(frames[i]);
    if (j > i) out += "-" + std::to_string(frames[j]);
    i = j + 1;
    if (out.size() > 200 && i < frames.size()) {
      out += " and " + std::to_string(frames.size() - i) + " more";
      break;
    }
  }
  return out;
}

void warn(const std::string& line) {
  const std::string text = "vantrell: " + line + "\n";
  if (::write(STDERR_FILENO, text.data(), text.size()) < 0) return;
}

// The file as the MP4 demuxer reads it to index it: the boxes as they are,
// the samples' payloads as zeros but for the first bytes of each sync sample
// of the video, where its NAL units say whether decoding can start there.
class TableOnlyFile {
 public:
  struct Payload {
    int64_t pos, end;  // the sample's bytes
    int64_t realEnd;   // read up to here; zeros from here to end
  };

  TableOnlyFile(const std::string& path, std::vector<Payload> payloads)
      : path_(path), payloads_(std::move(payloads)) {
    std::sort(payloads_.begin(), payloads_.end(),
              [](const Payload& a, const Payload& b) { return a.pos < b.pos; });
    // Samples that share bytes (never in a sound file) are read as they are.
    for (size_t i = 1; i < payloads_.size(); ++i) {
      if (payloads_[i].pos < payloads_[i - 1].end) {
        payloads_[i - 1].realEnd = payloads_[i - 1].end;
        payloads_[i].realEnd = payloads_[i].end;
      }
    }
  }
  ~TableOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TableOnlyFile(const TableOnlyFile&) = delete;
  TableOnlyFile& operator=(const TableOnlyFile&) = delete;

  bool open() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    size_ = st.st_size;
    return true;
  }

  static int read(void* opaque, uint8_t* buf, int len) {
    auto& f = *static_cast<TableOnlyFile*>(opaque);
    if (f.pos_ >= f.size_) return AVERROR_EOF;
    // The first sample that ends past the position.
    const auto it = std::upper_bound(f.payloads_.begin(), f.payloads_.end(), f.pos_,
                                     [](int64_t at, const Payload& p) { return at < p.end; });
    int64_t limit = f.size_;
    bool zeros = false;
    if (it != f.payloads_.end()) {
      if (f.pos_ < it->pos) {
        limit = it->pos;
      } else if (f.pos_ < it->realEnd) {
        limit = it->realEnd;
      } else {
        limit = it->end;
        zeros = true;
      }
    }
    const int n = static_cast<int>(std::min<int64_t>(len, std::min(limit, f.size_) - f.pos_));
    if (zeros) {
      std::memset(buf, 0, static_cast<size_t>(n));
    } else {
      const ssize_t got = ::pread(f.fd_, buf, static_cast<size_t>(n), f.pos_);
      if (got < 0) return AVERROR(errno);
      if (got == 0) return AVERROR_EOF;
      f.pos_ += got;
      return static_cast<int>(got);
    }
    f.pos_ += n;
    return n;
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto& f = *static_cast<TableOnlyFile*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return f.size_;
      case SEEK_SET: f.pos_ = offset; break;
      case SEEK_CUR: f.pos_ += offset; break;
      case SEEK_END: f.pos_ = f.size_ + offset; break;
      default: return AVERROR(EINVAL);
    }
    return f.pos_;
  }

 private:
  std::string path_;
  std::vector<Payload> payloads_;  // by position
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

// The bytes of a sync sample read for its NAL units: enough for the
// parameter sets, the SEI and the first slice header before the picture.
constexpr int64_t kSyncHead = 4096;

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
  bool pending = false;  // pkt holds a packet read and not yet sent to the decoder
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
    forwardOnly_ = isStream() || !d_->fmt->pb || !(d_->fmt->pb->seekable & AVIO_SEEKABLE_NORMAL);
    const AVStream* st = d_->fmt->streams[d_->stream];
    vi_.width = st->codecpar->width;
    vi_.height = st->codecpar->height;
    AVRational rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
    vi_.fps_numerator = static_cast<unsigned>(rate.num);
    vi_.fps_denominator = static_cast<unsigned>(rate.den);
    vi_.SetPixelType(pixelTypeFor(st->codecpar->format));

    buildIndex();
    const std::string logged = takeLoggedError();
    if (!logged.empty()) throw damaged(logged);
    countKnown_ = !index_.frames.empty();
    vi_.num_frames = countKnown_ ? static_cast<int>(index_.frames.size()) : INT_MAX;

    first_ = next();
    if (!first_) throw MediaError(quotedName() + " holds no video frames");
    number_ = 1;
    describe(first_.get());
    sayDamagedFrames();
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
  d->fmt->interrupt_callback = {stopWhenInterrupted, nullptr};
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
  d->ctx->thread_count = decoderThreads();
  r = avcodec_open2(d->ctx, codec, nullptr);
  if (r < 0) throw MediaError("cannot decode " + name + ": " + avError(r));
  d_ = std::move(d);
}

// The index, from the frame size of a Y4M file, from the cache, from an MP4
// or MOV file's tables, or from one pass of demuxing without decoding; kept
// in the cache once made. An input that cannot be read through to its end
// is left without one: its count is then not known, and frames are reached
// by decoding in order.
void FfmpegReader::buildIndex() {
  index_ = FrameIndex();
  index_.stream = d_->stream;
  if (forwardOnly_) return;
  const AVCodecParameters* par = d_->fmt->streams[d_->stream]->codecpar;
  if (isY4m(d_->fmt)) {
    const int64_t step = y4mFrameStep(par);
    const int count = countY4mFrames(d_->fmt->pb, d_->headerEnd, step);
    if (count > 0) {
      index_.frames.resize(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        index_.frames[static_cast<size_t>(i)] = {i, i, d_->headerEnd + i * step, true, false};
      }
      index_.timestampsTrusted = true;
      return;
    }
  }
  if (std::optional<FrameIndex> kept = loadCachedIndex(path_, d_->stream)) {
    index_ = std::move(*kept);
    return;
  }
  std::vector<IndexedFrame> frames;
  int r = isMov(d_->fmt) ? indexFromTables(&frames) : AVERROR(ENOSYS);
  if (r != AVERROR_EOF) {
    frames.clear();
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) return;
    fmt->opaque = this;
    fmt->interrupt_callback = {stopWhenInterrupted, nullptr};
    if (avformat_open_input(&fmt, path_.c_str(), nullptr, nullptr) < 0) return;
    int64_t consumed = fmt->pb ? avio_tell(fmt->pb) : 0;
    r = collectFrames(fmt, par, &frames, &consumed);
    try {
      if (r == AVERROR_EOF) checkNotTruncated(fmt, consumed, quotedName(), frames.size());
    } catch (...) {
      avformat_close_input(&fmt);
      throw;
    }
    avformat_close_input(&fmt);
  }
  // Damage the demuxer met is told by decoding, at the frame it is found at.
  const bool clean = takeLoggedError().empty();
  if (!clean || r != AVERROR_EOF || frames.empty() || frames.size() >= INT_MAX) return;
  index_.timestampsTrusted = intoPresentationOrder(frames);
  index_.frames = std::move(frames);
  storeCachedIndex(path_, index_);
}

// Reads the packets of the video stream without decoding them; the result
// of the last av_read_frame, AVERROR_EOF when the input was read through.
int FfmpegReader::collectFrames(AVFormatContext* fmt, const AVCodecParameters* par,
                                std::vector<IndexedFrame>* frames, int64_t* consumed) {
  AVPacket* pkt = av_packet_alloc();
  int r = pkt ? 0 : AVERROR(ENOMEM);
  while (r >= 0 && (r = av_read_frame(fmt, pkt)) >= 0) {
    if (pkt->pos >= 0) *consumed = std::max(*consumed, pkt->pos + pkt->size);
    // A packet marked to discard is decoded for the frames after it and
    // never shown (an edit list that starts within a GOP).
    if (pkt->stream_index == d_->stream && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
      IndexedFrame f;
      f.pts = presentationTime(pkt->pts, pkt->dts, par);
      f.dts = pkt->dts == AV_NOPTS_VALUE ? INT64_MIN : pkt->dts;
      f.pos = pkt->pos;
      f.seekable = f.pts != AV_NOPTS_VALUE && startsCleanly(par, pkt);
      f.damaged = (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0;
      frames->push_back(f);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return r;
}

// An MP4 or MOV file's tables already hold every sample's place, size,
// timestamps and sync mark: the demuxer is run over the file as
// TableOnlyFile shows it, so that the pass reads the tables and the head of
// each sync sample, not the video.
int FfmpegReader::indexFromTables(std::vector<IndexedFrame>* frames) {
  std::vector<TableOnlyFile::Payload> payloads;
  for (unsigned i = 0; i < d_->fmt->nb_streams; ++i) {
    AVStream* st = d_->fmt->streams[i];
    const int count = avformat_index_get_entries_count(st);
    for (int e = 0; e < count; ++e) {
      const AVIndexEntry* entry = avformat_index_get_entry(st, e);
      if (!entry || entry->pos < 0 || entry->size <= 0) continue;
      const bool sync = static_cast<int>(i) == d_->stream && (entry->flags & AVINDEX_KEYFRAME);
      const int64_t head = sync ? std::min<int64_t>(entry->size, kSyncHead) : 0;
      payloads.push_back({entry->pos, entry->pos + entry->size, entry->pos + head});
    }
  }
  if (payloads.empty()) return AVERROR(ENOSYS);
  TableOnlyFile file(path_, std::move(payloads));
  if (!file.open()) return AVERROR(ENOENT);
  constexpr int kBuffer = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  AVIOContext* io = buffer ? avio_alloc_context(buffer, kBuffer, 0, &file, TableOnlyFile::read,
                                                nullptr, TableOnlyFile::seek)
                           : nullptr;
  AVFormatContext* fmt = io ? avformat_alloc_context() : nullptr;
  int r = AVERROR(ENOMEM);
  if (fmt) {
    fmt->opaque = this;
    fmt->interrupt_callback = {stopWhenInterrupted, nullptr};
    fmt->pb = io;
    r = avformat_open_input(&fmt, path_.c_str(), d_->fmt->iformat, nullptr);
    if (r >= 0) {
      int64_t consumed = 0;
      r = collectFrames(fmt, d_->fmt->streams[d_->stream]->codecpar, frames, &consumed);
      avformat_close_input(&fmt);
    }
  }
  // The parser of a stream's headers finds no headers in the zeros, and says
  // so; damage of the tables themselves fails the open.
  takeLoggedError();
  if (io)
    av_freep(&io->buffer);
  else
    av_free(buffer);
  avio_context_free(&io);
  return r;
}

// Once, at open: the frames whose packets the container marks as possibly
// corrupt, which are decoded all the same.
void FfmpegReader::sayDamagedFrames() const {
  std::vector<int> frames;
  for (size_t i = 0; i < index_.frames.size(); ++i) {
    if (index_.frames[i].damaged) frames.push_back(static_cast<int>(i));
  }
  if (frames.empty()) return;
  // Without trusted timestamps the index is in decoding order, a few frames
  // off presentation order.
  const bool many = frames.size() > 1;
  warn(quotedName() + " may be damaged " + (index_.timestampsTrusted ? "at" : "near") + " frame" +
       (many ? "s " : " ") + frameList(frames) + ": its container marks " +
       (many ? "their packets" : "its packet") + " as possibly corrupt; decoding on");
}

void FfmpegReader::rewind() {
  Calling calling(this);
  quietBefore_ = -1;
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
  if (matrix != AVCOL_SPC_UNSPECIFIED && matrix != AVCOL_SPC_RESERVED) {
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
  if (f->width != vi_.width || f->height != vi_.height || !isYuv420(f->format)) {
    throw MediaError("the video of " + quotedName() +
                     " changes its size or pixel format at frame " + std::to_string(number_));
  }
}

// The next frame out of the decoder; null at the end of the video.
DecodedFrame FfmpegReader::decodeNext() {
  Demuxer& d = *d_;
  const std::string name = quotedName();
  for (;;) {
    int r = avcodec_receive_frame(d.ctx, d.frame);
    const std::string logged = takeLoggedError();
    if (!logged.empty() && quietBefore_ < 0) {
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
      return out;
    }
    if (r == AVERROR_EOF || (r == AVERROR(EAGAIN) && d.draining)) return nullptr;
    if (r != AVERROR(EAGAIN)) {
      throw MediaError(name + " is damaged or truncated at frame " + std::to_string(number_) +
                       ": " + avError(r));
    }
    if (!d.pending) {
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
      // A packet cut short by the end of the file is marked so too: that is
      // a truncation.
      if ((d.pkt->flags & AV_PKT_FLAG_CORRUPT) &&
          ((!takeLoggedError().empty() && quietBefore_ < 0) ||
           (d.fmt->pb && avio_feof(d.fmt->pb)))) {
        av_packet_unref(d.pkt);
        throw MediaError(name + " is damaged or truncated at frame " +
                         std::to_string(number_ + d.queued));
      }
      if ((d.pkt->flags & AV_PKT_FLAG_CORRUPT) && index_.frames.empty() && !toldDamage_) {
        toldDamage_ = true;
        warn(name + " may be damaged from frame " + std::to_string(number_ + d.queued) +
             " on: its container marks a packet there as possibly corrupt; decoding on");
      }
    }
    d.pending = false;
    ++d.queued;
    r = avcodec_send_packet(d.ctx, d.pkt);
    av_packet_unref(d.pkt);
    if (r < 0 && r != AVERROR(EAGAIN)) {
      throw MediaError(name + " is damaged or truncated at frame " + std::to_string(number_) +
                       ": " + avError(r));
    }
  }
}

DecodedFrame FfmpegReader::next() {
  if (first_) {
    ++number_;
    return std::move(first_);
  }
  Calling calling(this);
  DecodedFrame f = decodeNext();
  if (f) ++number_;
  return f;
}

// The frame's place in presentation order, known by its timestamp; -1 when
// the index holds no frame of that timestamp.
int FfmpegReader::indexOf(const AVFrame* f) const {
  const int64_t pts = presentationTime(f->pts, f->pkt_dts, d_->fmt->streams[d_->stream]->codecpar);
  const auto& frames = index_.frames;
  const auto it = std::lower_bound(frames.begin(), frames.end(), pts,
                                   [](const IndexedFrame& e, int64_t t) { return e.pts < t; });
  if (pts == AV_NOPTS_VALUE || it == frames.end() || it->pts != pts) return -1;
  return static_cast<int>(it - frames.begin());
}

// Decodes on to frame n, passing the frames before it. Null at the end of
// the video, or with *skipped set when the decoder went past n without
// giving it (a frame it cannot reproduce from where it started).
DecodedFrame FfmpegReader::decodeUpTo(int n, bool* skipped) {
  *skipped = false;
  for (;;) {
    DecodedFrame f = decodeNext();
    if (!f) return nullptr;
    int at = number_;
    if (seeks()) {
      at = indexOf(f.get());
      if (at < 0) {
        throw MediaError("cannot find frame " + std::to_string(n) + " of " + quotedName() +
                         ": the decoder gives a frame whose timestamp its index does not hold");
      }
    }
    number_ = at + 1;
    if (at >= quietBefore_) quietBefore_ = -1;
    if (at == n) return f;
    if (at > n) {
      *skipped = true;
      return nullptr;
    }
  }
}

// Places the demuxer on the packet of `key`, ready to be sent to a flushed
// decoder: a seek by timestamp lands at or before it, or, failing that, a
// seek by byte position at it; the packets before it are passed over.
bool FfmpegReader::reachPacket(const IndexedFrame& key) {
  Demuxer& d = *d_;
  const AVStream* st = d.fmt->streams[d.stream];
  const int64_t time = key.dts != INT64_MIN ? std::min(key.dts, key.pts) : key.pts;
  const bool byteSeek = key.pos >= 0 && !(d.fmt->iformat->flags & AVFMT_NO_BYTE_SEEK);
  const int64_t second = std::max<int64_t>(1, av_rescale_q(1, {1, 1}, st->time_base));
  for (int attempt = 0; attempt < 4; ++attempt) {
    int r;
    if (attempt == 1 && byteSeek) {
      r = av_seek_frame(d.fmt, d.stream, key.pos, AVSEEK_FLAG_BYTE);
    } else {
      const int64_t back = attempt == 0 ? 0 : second << (attempt * 2);
      r = av_seek_frame(d.fmt, d.stream, time - back, AVSEEK_FLAG_BACKWARD);
    }
    if (d.pending) av_packet_unref(d.pkt);
    d.pending = false;
    avcodec_flush_buffers(d.ctx);
    d.draining = false;
    d.queued = 0;
    takeLoggedError();
    if (r < 0) continue;
    for (int passed = 0; passed < 100000; ++passed) {
      if (av_read_frame(d.fmt, d.pkt) < 0) break;
      if (d.pkt->stream_index != d.stream) {
        av_packet_unref(d.pkt);
        continue;
      }
      const int64_t pts = presentationTime(d.pkt->pts, d.pkt->dts, st->codecpar);
      if (pts == key.pts && (key.pos < 0 || d.pkt->pos < 0 || d.pkt->pos == key.pos)) {
        d.pending = true;
        d.consumed = std::max(d.consumed, d.pkt->pos + d.pkt->size);
        takeLoggedError();
        return true;
      }
      const bool past =
          (key.pos >= 0 && d.pkt->pos > key.pos) ||
          (key.dts != INT64_MIN && d.pkt->dts != AV_NOPTS_VALUE && d.pkt->dts > key.dts);
      av_packet_unref(d.pkt);
      if (past) break;
    }
  }
  takeLoggedError();
  return false;
}

// Frame n by a seek: from the last frame before it that decoding can start
// at, else an earlier one, else from the start; or by decoding on, where
// the decoder is on its way to n already.
DecodedFrame FfmpegReader::seekTo(int n) {
  const auto& frames = index_.frames;
  int from = n;
  while (from >= 0 && !frames[static_cast<size_t>(from)].seekable) --from;
  bool skipped = false;
  if (n >= number_ && from < number_) {
    DecodedFrame f = decodeUpTo(n, &skipped);
    if (f || !skipped) return f;
  }
  for (int tries = 0; from >= 0 && tries < 3; ++tries) {
    if (reachPacket(frames[static_cast<size_t>(from)])) {
      number_ = from;
      quietBefore_ = from;
      DecodedFrame f = decodeUpTo(n, &skipped);
      quietBefore_ = -1;
      if (f || !skipped) return f;
    }
    do --from;
    while (from >= 0 && !frames[static_cast<size_t>(from)].seekable);
  }
  rewind();
  return decodeOnTo(n);
}

// Decodes on to frame n from where the decoder is, a place it must come from:
// passing over it there is damage.
DecodedFrame FfmpegReader::decodeOnTo(int n) {
  bool skipped = false;
  DecodedFrame f = decodeUpTo(n, &skipped);
  if (skipped) {
    throw MediaError(quotedName() + " is damaged: frame " + std::to_string(n) +
                     " cannot be decoded");
  }
  return f;
}

ReadFrame FfmpegReader::read(int n, IScriptEnvironment* env) {
  if (n < 0 || (countKnown_ && n >= vi_.num_frames)) return {};
  Calling calling(this);
  DecodedFrame f;
  if (n == 0 && first_) {
    f = std::move(first_);
  } else {
    first_.reset();
    if (n == number_) {
      f = decodeOnTo(n);
    } else if (forwardOnly_) {
      throw readTwice(n, quotedName());
    } else if (seeks()) {
      f = seekTo(n);
    } else {
      if (n < number_) rewind();
      f = decodeOnTo(n);
    }
  }
  if (!f) {
    if (countKnown_) {
      throw MediaError(quotedName() + " ends before frame " + std::to_string(n) + " of its " +
                       std::to_string(vi_.num_frames) + " frames");
    }
    return {};
  }
  ReadFrame out;
  out.topFieldFirst = topFieldFirst(f.get(), description_.fieldOrder);
  out.frame = shareDecodedFrame(f, vi_);
  if (!out.frame) out.frame = copyDecodedFrame(f.get(), vi_, env);
  return out;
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
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const int i = plane == PLANAR_Y ? 0 : plane == PLANAR_U ? 1 : 2;
    host::copyPlane(out->GetWritePtr(plane), out->GetPitch(plane), f->data[i], f->linesize[i],
                    out->GetRowSize(plane), out->GetHeight(plane));
  }
  return out;
}

}  // namespace vantrell::media
