#include "media/input/ffmpeg/ffmpeg_reader.h"

#include <unistd.h>
#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
// XXH3 on the widest vectors the CPU has, chosen at the first call: the
// same digests, about twice as fast as the library's SSE2 default on AVX2.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "host/lent_frame.h"
#include "host/plane_copy.h"
#include "media/input/ffmpeg/ffmpeg_index.h"
#include "media/input/ffmpeg/ffmpeg_input.h"
#include "media/input/ffmpeg/format_conversion.h"
#include "media/input/ffmpeg/index_segments.h"
#include "media/input/ffmpeg/picture_damage.h"
#include "media/input/ffmpeg/presentation_order.h"
#include "media/input/ffmpeg/sync_points.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

namespace vantrell::media {

namespace {

// A build under ThreadSanitizer, which cannot see the atomics of the
// uninstrumented FFmpeg library.
#if defined(__SANITIZE_THREAD__)
#define VANTRELL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTRELL_TSAN 1
#endif
#endif

#ifdef VANTRELL_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

// A lent frame goes back to the decoder's buffer pool through reference
// counts, atomics that ThreadSanitizer cannot see either: the thread that
// lets go of a frame's planes and the decoder that gets them again meet at
// the planes themselves in its sight.
void planesLetGo([[maybe_unused]] const AVFrame* f) {
#ifdef VANTRELL_TSAN
  for (uint8_t* plane : f->data) {
    if (plane) __tsan_release(plane);
  }
#endif
}

void planesTaken([[maybe_unused]] const AVFrame* f) {
#ifdef VANTRELL_TSAN
  for (uint8_t* plane : f->data) {
    if (plane) __tsan_acquire(plane);
  }
#endif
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

// The frame server's pixel type for an FFmpeg pixel format: 8-bit planar
// 4:2:0, which frames of other formats are converted to as they are read; 0
// for a format that cannot be.
unsigned pixelTypeFor(int format) {
  return isYuv420(format) || convertsFormat(format) ? static_cast<unsigned>(VideoInfo::CS_I420)
                                                    : 0u;
}

MediaError unsupportedFormat(const std::string& name, int format) {
  return MediaError(name + " has pixel format " + formatName(format) +
                    ", which cannot be converted to 8-bit planar 4:2:0 as it is read; convert it "
                    "first, e.g. ffmpeg -i IN -pix_fmt yuv420p OUT.y4m");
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

// The decoder conceals what it cannot decode of a frame, and says so in the
// frame's own flags where the thread that decoded it gives it out, and in
// the errors it logs while decoding it, whichever thread gives it out.
bool concealed(const AVFrame* f) {
  return f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0 || pictureMarked(f);
}

// Digests hold for the decoder's thread count they were taken with: on
// another, a damaged picture is concealed otherwise, and so are the frames
// that refer to it. Those of another count are let go of, to be learnt
// again.
void keepDigestsOfThisDecoder(FrameIndex* index) {
  const int threads = decoderThreads();
  if (index->digestThreads == threads) return;
  for (IndexedFrame& f : index->frames) {
    f.digested = false;
    f.digest = 0;
  }
  index->digestThreads = threads;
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

// A property of the stream (a colour property, the field order) as it gives
// it, or `unknown` for a value outside its enum: demuxers copy some from the
// bitstream unchecked, and such a value may not even be loaded as the enum.
template <typename E>
E known(const E& stored, E count, E unknown) {
  static_assert(sizeof(E) == sizeof(int));
  int value = 0;
  std::memcpy(&value, &stored, sizeof value);
  return value >= 0 && value < static_cast<int>(count) ? static_cast<E>(value) : unknown;
}

// Each picture's buffers carry the mark of the errors its decoding logs.
// FFV1's decoder flags no damage, and stops decoding a damaged plane where
// its data runs out; so does the MJPEG decoder with a JPEG cut short or
// damaged within its coded data: the rest keeps what the pool's buffer
// held, another frame's pixels, which differ by the order frames come back
// to the pool (lent frames come back when the filters let go of them).
// Cleared buffers make such a frame the same on every run and after any
// seek.
int pictureBuffer(AVCodecContext* ctx, AVFrame* f, int flags) {
  const int r = avcodec_default_get_buffer2(ctx, f, flags);
  if (r < 0) return r;
  if (!markPicture(ctx, f)) {
    av_frame_unref(f);
    return AVERROR(ENOMEM);
  }
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if ((ctx->codec_id != AV_CODEC_ID_FFV1 && ctx->codec_id != AV_CODEC_ID_MJPEG) || !desc) return r;
  planesTaken(f);
  for (int i = 0; i < 4 && f->data[i] && f->linesize[i] > 0; ++i) {
    const int rows = i == 1 || i == 2 ? AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h) : f->height;
    std::memset(f->data[i], 0, static_cast<size_t>(f->linesize[i]) * static_cast<size_t>(rows));
  }
  return r;
}

// The most pictures that follow a sync point in decoding order and come
// before it in presentation order: H.264's and HEVC's deepest reordering.
constexpr size_t kMaxLeadingPictures = 16;
// The most pictures looked at for a stream's first sync point when counting
// those the decoder never shows.
constexpr size_t kMaxUnsyncedPictures = 1000;

MediaError endsBefore(int n, int count, const std::string& name) {
  return MediaError(name + " ends before frame " + std::to_string(n) + " of its " +
                    std::to_string(count) + " frames");
}

MediaError notReproducible(int n, const std::string& name) {
  return MediaError("frame " + std::to_string(n) + " of " + name +
                    " cannot be reproduced: the file is damaged there and its decoder conceals "
                    "it differently each time; read the range from its start");
}

// The digest of a frame's visible bytes, plane by plane, row by row.
uint64_t digestOf(const PVideoFrame& frame) {
  struct FreeState {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  std::unique_ptr<XXH3_state_t, FreeState> state(XXH3_createState());
  if (!state || XXH3_64bits_reset(state.get()) == XXH_ERROR) {
    throw MediaError("out of memory checking a frame");
  }
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const uint8_t* row = frame->GetReadPtr(plane);
    const int pitch = frame->GetPitch(plane);
    const size_t width = static_cast<size_t>(frame->GetRowSize(plane));
    const int height = frame->GetHeight(plane);
    // Rows without padding between them are one run of bytes, hashed at once.
    if (static_cast<size_t>(pitch) == width) {
      XXH3_64bits_update(state.get(), row, width * static_cast<size_t>(height));
      continue;
    }
    for (int y = 0; y < height; ++y, row += pitch) XXH3_64bits_update(state.get(), row, width);
  }
  return XXH3_64bits_digest(state.get());
}

// The index in an AVFrame's data of the host's plane.
int avPlane(int plane) {
  return plane == PLANAR_Y ? 0 : plane == PLANAR_U ? 1 : 2;
}

}  // namespace

void FreeAvFrame::operator()(AVFrame* f) const {
  av_frame_free(&f);
}

struct FfmpegReader::Checks {
  std::mutex mutex;
  std::vector<std::pair<int, uint64_t>> learnt;  // digests of frames given in order
  std::set<int> differing;                       // frames read again, checked at once
};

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
  // Frames taken from the decoder to look ahead, given before its next ones.
  std::deque<DecodedFrame> ahead;

  ~Demuxer() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
  }
};

FfmpegReader::FfmpegReader(const std::string& path)
    : path_(path), checks_(std::make_shared<Checks>()) {
  FfmpegLog::Calling calling(&log_);
  d_ = open();
  // An image sequence has no file of its own, and is indexed and sought as
  // one.
  forwardOnly_ = isStream() || (d_->fmt->pb ? !(d_->fmt->pb->seekable & AVIO_SEEKABLE_NORMAL)
                                            : !isImageSequence(d_->fmt));
  const AVStream* st = d_->fmt->streams[d_->stream];
  const AVCodecDescriptor* codec = avcodec_descriptor_get(st->codecpar->codec_id);
  intraOnly_ = codec && (codec->props & AV_CODEC_PROP_INTRA_ONLY);
  vi_.width = st->codecpar->width;
  vi_.height = st->codecpar->height;
  AVRational rate = st->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
  vi_.fps_numerator = static_cast<unsigned>(rate.num);
  vi_.fps_denominator = static_cast<unsigned>(rate.den);
  vi_.SetPixelType(pixelTypeFor(st->codecpar->format));
  turn_ = uprightTurn(reinterpret_cast<const int32_t*>(
                          av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)),
                      quotedName());
  if (quarterTurn(turn_)) std::swap(vi_.width, vi_.height);
  if (turn_ != Turn::kNone) {
    warn("turning the frames upright by the file's rotation, " + std::string(turnName(turn_)) +
         ", as they are read: " + std::to_string(vi_.width) + "x" + std::to_string(vi_.height) +
         ", stored as " + std::to_string(st->codecpar->width) + "x" +
         std::to_string(st->codecpar->height));
  }

  index_ = FrameIndex();
  index_.stream = d_->stream;
  // Made before the file is indexed, so that digests are kept only for the
  // file as it was indexed.
  if (!forwardOnly_) kept_ = std::make_unique<KeptIndex>(path_, d_->stream);
  if (!forwardOnly_) index_ = indexVideo(path_, d_->fmt, d_->stream, d_->headerEnd, &log_);
  keepDigestsOfThisDecoder(&index_);
  checkLog();
  // An index made of the file that holds no frame (its one packet cut short,
  // with nothing of it the decoder can show) leaves nothing to read: what
  // the decoder makes of that packet differs from one decode to the next.
  if (index_.kept && index_.frames.empty()) {
    throw MediaError(quotedName() + " holds no video frames");
  }
  countKnown_ = !index_.frames.empty();
  if (countKnown_ && isMpegTs(d_->fmt)) {
    indexEnd_ = -1;
    for (const IndexedFrame& f : index_.frames) indexEnd_ = std::max(indexEnd_, f.pos);
  }
  const int unshown = countKnown_ && !seeks() && !seeksWithinSegments() ? unshownAtStart() : 0;

  first_ = next();
  if (!first_) throw MediaError(quotedName() + " holds no video frames");
  dropFramesBefore(first_.get());
  dropFramesUnshownBeforeSyncPoint();
  vi_.num_frames = countKnown_ ? static_cast<int>(index_.frames.size()) - unshown : INT_MAX;
  number_ = 1;
  describe(first_.get());
  sayDamagedFrames();
}

// The demuxer closes before the log goes, which passes over what it logs.
FfmpegReader::~FfmpegReader() {
  storeDigests();
  sayConcealedFrames();
}

void FfmpegReader::takeDigests() noexcept {
  std::vector<std::pair<int, uint64_t>> learnt;
  {
    std::lock_guard<std::mutex> lock(checks_->mutex);
    learnt.swap(checks_->learnt);
  }
  for (const auto& [n, digest] : learnt) learnDigest(n, digest);
}

// Frame n's digest, taken of the in-order decode, where none is known yet.
void FfmpegReader::learnDigest(int n, uint64_t digest) noexcept {
  if (n < 0 || static_cast<size_t>(n) >= index_.frames.size()) return;
  IndexedFrame& e = index_.frames[static_cast<size_t>(n)];
  if (e.digested) return;
  e.digested = true;
  e.digest = digest;
  digestsLearnt_ = true;
}

void FfmpegReader::storeDigests() noexcept {
  takeDigests();
  if (!digestsLearnt_ || !kept_ || !index_.kept) return;
  digestsLearnt_ = false;
  kept_->store(index_);
}

std::string FfmpegReader::quotedName() const {
  return inputName(path_);
}

std::unique_ptr<FfmpegReader::Demuxer> FfmpegReader::open() {
  const std::string url = isStream() ? "pipe:0" : path_;
  const std::string name = quotedName();
  auto d = std::make_unique<Demuxer>();
  d->fmt = newFormatContext(&log_);
  if (!d->fmt) throw MediaError("out of memory opening " + name);
  int r = avformat_open_input(&d->fmt, url.c_str(), nullptr, nullptr);
  if (r == AVERROR(ENOENT) || r == AVERROR(EACCES) || r == AVERROR(EISDIR)) {
    throw MediaError("cannot open " + name + ": " + avError(r));
  }
  if (r < 0) {
    throw MediaError("cannot read " + name +
                     ": it is not a video that FFmpeg can read, or its header is damaged");
  }
  if (isText(d->fmt)) {
    throw MediaError("cannot read " + name + ": it is text, not a video");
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
  // The stream ffmpeg decodes, so that frame n is ffmpeg's frame n.
  d->stream =
      av_find_best_stream(d->fmt, AVMEDIA_TYPE_VIDEO, ffmpegsVideoStream(d->fmt), -1, &codec, 0);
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
  d->ctx->opaque = &log_;
  d->ctx->thread_count = decoderThreads();
  d->ctx->get_buffer2 = pictureBuffer;
#if LIBAVCODEC_VERSION_MAJOR < 60
  // The callback is safe on the decoder's own threads, as the default one
  // is: else libavcodec 59 calls it on the caller's thread in turn, and
  // keeps the pictures let go of until then.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  d->ctx->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
  r = avcodec_open2(d->ctx, codec, nullptr);
  if (r < 0) throw MediaError("cannot decode " + name + ": " + avError(r));
  return d;
}

// Once, at open: the frames whose packets the container marks as possibly
// corrupt, which are decoded all the same.
void FfmpegReader::sayDamagedFrames() const {
  std::vector<int> frames;
  for (size_t i = 0; i < index_.frames.size(); ++i) {
    if (index_.frames[i].damaged) frames.push_back(static_cast<int>(i));
  }
  if (frames.empty()) return;
  // Where the index is in decoding order (no timestamps trusted, a counted
  // segment) a frame is a few off its place in presentation order.
  const std::vector<IndexSegment>& segments = index_.segments;
  const auto inDecodingOrder = [&](int n) {
    const auto after = std::upper_bound(segments.begin(), segments.end(), n,
                                        [](int at, const IndexSegment& s) { return at < s.first; });
    return after == segments.begin() || std::prev(after)->counted;
  };
  const bool exact =
      index_.timestampsTrusted || std::none_of(frames.begin(), frames.end(), inDecodingOrder);
  const bool many = frames.size() > 1;
  warn(quotedName() + " may be damaged " + (exact ? "at" : "near") + " frame" +
       (many ? "s " : " ") + frameList(frames) + ": its container marks " +
       (many ? "their packets" : "its packet") + " as possibly corrupt; decoding on");
}

// The demuxer in use stays until the new one is open, so that a reopen that
// fails leaves the reader where it was.
void FfmpegReader::rewind() {
  storeDigests();
  FfmpegLog::Calling calling(&log_);
  std::unique_ptr<Demuxer> d;
  try {
    d = open();
  } catch (...) {
    log_.take();
    throw;
  }
  d_ = std::move(d);
  log_.take();
  first_.reset();
  number_ = 0;
  seekFrom_ = -1;
  counting_ = -1;
}

void FfmpegReader::describe(const AVFrame* first) {
  const AVStream* st = d_->fmt->streams[d_->stream];
  const AVCodecParameters* par = st->codecpar;
  SourceDescription& desc = description_;

  AVRational sar = st->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) sar = par->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) sar = first->sample_aspect_ratio;
  // A quarter turn turns the sample's shape with it.
  if (quarterTurn(turn_)) std::swap(sar.num, sar.den);
  if (sar.num > 0 && sar.den > 0) {
    av_reduce(&desc.aspectNumerator, &desc.aspectDenominator, sar.num, sar.den, INT_MAX);
  }

  switch (known(par->field_order, static_cast<AVFieldOrder>(AV_FIELD_BT + 1), AV_FIELD_UNKNOWN)) {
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

  const AVColorRange range = known(par->color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
  desc.fullRange =
      par->format == AV_PIX_FMT_YUVJ420P || range == AVCOL_RANGE_JPEG ||
      (range == AVCOL_RANGE_UNSPECIFIED &&
       (first->format == AV_PIX_FMT_YUVJ420P ||
        known(first->color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED) == AVCOL_RANGE_JPEG));

  AVColorSpace matrix = known(par->color_space, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
  if (matrix == AVCOL_SPC_UNSPECIFIED || matrix == AVCOL_SPC_RESERVED) {
    matrix = known(first->colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
  }
  if (matrix != AVCOL_SPC_UNSPECIFIED && matrix != AVCOL_SPC_RESERVED) {
    desc.matrix = av_color_space_name(matrix);
  }

  AVChromaLocation siting = known(par->chroma_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED);
  if (siting == AVCHROMA_LOC_UNSPECIFIED) {
    siting = known(first->chroma_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED);
  }
  switch (siting) {
    case AVCHROMA_LOC_LEFT: desc.chromaSiting = "420mpeg2"; break;
    case AVCHROMA_LOC_TOPLEFT: desc.chromaSiting = "420paldv"; break;
    default: desc.chromaSiting = "420jpeg"; break;
  }

  if (turn_ != Turn::kNone) {
    const VideoInfo stored = storedInfo();
    desc.storedWidth = stored.width;
    desc.storedHeight = stored.height;
    desc.turnedDegrees = degreesOf(turn_);
  }

  sourceFormat_ = first->format;
  if (!convertsFormat(first->format)) return;
  const VideoInfo stored = storedInfo();
  conversion_ = std::make_unique<FormatConversion>(
      stored.width, stored.height,
      SourceFormat{first->format, desc.fullRange, siting,
                   desc.fieldOrder == FieldOrder::kTopFieldFirst ||
                       desc.fieldOrder == FieldOrder::kBottomFieldFirst});
  desc.fullRange = conversion_->fullRange();
  if (conversion_->matrix()) desc.matrix = conversion_->matrix();
  desc.chromaSiting = conversion_->chromaSiting();
  desc.convertedFrom = conversion_->from();
  warn("converting " + conversion_->from() + " to " + conversion_->to() + " as it is read");
}

VideoInfo FfmpegReader::storedInfo() const {
  VideoInfo stored = vi_;
  if (quarterTurn(turn_)) std::swap(stored.width, stored.height);
  return stored;
}

PVideoFrame FfmpegReader::converted(const AVFrame* f, const VideoInfo& vi,
                                    IScriptEnvironment* env) {
  PVideoFrame out = env->NewVideoFrame(vi);
  SourcePlanes in;
  for (int i = 0; i < 4; ++i) {
    in.data[i] = f->data[i];
    in.pitch[i] = f->linesize[i];
  }
  Planes420 to;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const int i = avPlane(plane);
    to.data[i] = out->GetWritePtr(plane);
    to.pitch[i] = out->GetPitch(plane);
  }
  conversion_->convert(in, to);
  return out;
}

// After any conversion: turning 8-bit planes costs less than the conversion
// would if it were made to turn as it wrote.
PVideoFrame FfmpegReader::turned(const AVFrame* f, IScriptEnvironment* env) {
  PVideoFrame stored;
  if (conversion_) stored = converted(f, storedInfo(), env);
  PVideoFrame out = env->NewVideoFrame(vi_);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const int i = avPlane(plane);
    const uint8_t* src = stored ? stored->GetReadPtr(plane) : f->data[i];
    const ptrdiff_t pitch = stored ? stored->GetPitch(plane) : f->linesize[i];
    turnPlane(src, pitch, out->GetWritePtr(plane), out->GetPitch(plane), out->GetRowSize(plane),
              out->GetHeight(plane), turn_);
  }
  return out;
}

// What FFmpeg logs decides nothing about a frame: the decoder tells each
// frame's damage in the frame itself. An MP4 read from a pipe whose index
// comes last is told by its demuxer's errors alone.
void FfmpegReader::checkLog() {
  if (!log_.take().empty() && isStream() && isMov(d_->fmt)) throw indexAtEnd();
}

// Pictures shown before the first frame the decoder gives are shown by no
// decoder: the leading pictures of an open GOP that a stream-copy cut
// starts with, the rest of a GOP a capture starts within. They are not
// frames of the clip.
void FfmpegReader::dropFramesBefore(const AVFrame* first) {
  if (!seeks()) return;
  const int at = indexOf(first);
  if (at <= 0) return;
  index_.frames.erase(index_.frames.begin(), index_.frames.begin() + at);
}

// A stream that starts between sync points (a capture) shows, up to its
// first sync point, only the pictures the decoder can make of what it was
// sent: those it passes over (the leading pictures of a first CRA, whose
// references came before the capture) are not frames either. They are
// found once, at open, by decoding up to that sync point.
void FfmpegReader::dropFramesUnshownBeforeSyncPoint() {
  std::vector<IndexedFrame>& frames = index_.frames;
  if (!seeks() || frames.empty() || frames[0].seekable) return;
  size_t sync = 1;
  while (sync < frames.size() && !frames[sync].seekable) ++sync;
  if (sync == frames.size()) return;
  std::vector<bool> shown(sync, false);
  shown[0] = true;
  while (DecodedFrame f = decodeNext()) {
    const int at = indexOf(f.get());
    if (at < 0) continue;
    if (static_cast<size_t>(at) >= sync) break;
    shown[static_cast<size_t>(at)] = true;
  }
  if (std::find(shown.begin(), shown.end(), false) != shown.end()) {
    std::vector<IndexedFrame> kept;
    kept.reserve(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      if (i >= sync || shown[i]) kept.push_back(frames[i]);
    }
    frames = std::move(kept);
  }
  rewind();
  first_ = next();
  if (!first_) throw MediaError(quotedName() + " holds no video frames");
}

// Without timestamps to know frames by, the pictures the decoder never
// shows are counted once, at open: they are the leading pictures of the
// stream's first sync point (an open GOP cut by stream copy), which follow
// it in decoding order within the stream's reordering depth, and any
// pictures before it. Each packet of that stretch is sent with its number
// as its timestamp, so that the frames out name the packets they came from.
// The index keeps one entry a packet; the count is the index's less these.
int FfmpegReader::unshownAtStart() {
  Demuxer& d = *d_;
  const AVCodecParameters* par = d.fmt->streams[d.stream]->codecpar;
  std::vector<bool> shown(std::min(index_.frames.size(), kMaxUnsyncedPictures), false);
  size_t window = shown.size();
  bool synced = false;
  size_t sent = 0;
  bool pending = false;
  bool sentAny = false;
  bool drained = false;
  for (;;) {
    int r = avcodec_receive_frame(d.ctx, d.frame);
    if (r == 0) {
      if (d.frame->pts >= 0 && d.frame->pts < static_cast<int64_t>(shown.size())) {
        shown[static_cast<size_t>(d.frame->pts)] = true;
      }
      av_frame_unref(d.frame);
      continue;
    }
    if (r == AVERROR_INVALIDDATA) continue;
    drained = r == AVERROR_EOF;
    if (r != AVERROR(EAGAIN) || d.draining) break;
    if (!pending) {
      if (sent == window || av_read_frame(d.fmt, d.pkt) < 0) {
        d.draining = true;
        avcodec_send_packet(d.ctx, nullptr);
        continue;
      }
      if (d.pkt->stream_index != d.stream) {
        av_packet_unref(d.pkt);
        continue;
      }
      if (d.pkt->pos >= 0) d.consumed = std::max(d.consumed, d.pkt->pos + d.pkt->size);
      // Numbered as the index counts packets.
      const bool counted = !(d.pkt->flags & AV_PKT_FLAG_DISCARD) && !cutShortByEnd(d.fmt, d.pkt);
      // An H.264 stream that starts at an IDR picture shows every picture
      // after it: the packet is left for the decoding proper.
      if (counted && !sentAny && par->codec_id == AV_CODEC_ID_H264 && resetsOrder(par, d.pkt)) {
        d.pending = true;
        return 0;
      }
      if (counted && !synced && startsCleanly(par, d.pkt)) {
        synced = true;
        window = std::min(shown.size(), sent + 1 + kMaxLeadingPictures);
      }
      d.pkt->pts = d.pkt->dts = counted ? static_cast<int64_t>(sent++) : AV_NOPTS_VALUE;
    }
    r = avcodec_send_packet(d.ctx, d.pkt);
    sentAny = true;
    pending = r == AVERROR(EAGAIN);
    if (!pending) av_packet_unref(d.pkt);
  }
  log_.take();
  rewind();
  // Nor is a stream the decoder fails on, or that shows no sync point for
  // so long, known to drop any.
  if (!drained || !synced) return 0;
  return static_cast<int>(std::count(shown.begin(), shown.begin() + sent, false));
}

void FfmpegReader::given(const AVFrame* f, int n) {
  if (concealed(f)) concealed_.insert(n);
}

// Once, as the reader closes: the frames given out with damage concealed,
// as ffmpeg gives them.
void FfmpegReader::sayConcealedFrames() const {
  if (concealed_.empty()) return;
  const std::vector<int> frames(concealed_.begin(), concealed_.end());
  const bool many = frames.size() > 1;
  warn(quotedName() + " may be damaged at frame" + (many ? "s " : " ") + frameList(frames) +
       ": the decoder found errors in " + (many ? "them" : "it") +
       " and concealed them, as ffmpeg does");
}

void FfmpegReader::checkFrame(const AVFrame* f) const {
  // Until the first frame is described, any format the reader takes.
  const bool sameFormat = sourceFormat_ < 0 ? pixelTypeFor(f->format) != 0
                                            : f->format == sourceFormat_ ||
                                                  (isYuv420(f->format) && isYuv420(sourceFormat_));
  const VideoInfo stored = storedInfo();
  if (f->width != stored.width || f->height != stored.height || !sameFormat) {
    throw MediaError("the video of " + quotedName() +
                     " changes its size or pixel format at frame " + std::to_string(number_));
  }
}

// The next frame out of the decoder; null at the end of the video. Where
// ffmpeg decodes on, so does the reader: a packet the decoder finds invalid
// gives no frame, and a frame it conceals damage in is given as it is.
DecodedFrame FfmpegReader::decodeNext() {
  Demuxer& d = *d_;
  if (!d.ahead.empty()) {
    DecodedFrame f = std::move(d.ahead.front());
    d.ahead.pop_front();
    return f;
  }
  const std::string name = quotedName();
  for (;;) {
    int r = avcodec_receive_frame(d.ctx, d.frame);
    checkLog();
    if (r == 0) {
      d.queued = std::max(0, d.queued - 1);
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
    if (r == AVERROR_INVALIDDATA) continue;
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
      // A packet the end of the file cut short is decoded where the index
      // holds its frame, as ffmpeg shows it; otherwise the clip ends at the
      // last whole one. So is a TS's last packet, which its demuxer does not
      // mark, where the index found it gives none.
      const bool pastIndex = d.pkt->pos > indexEnd_ && !(d.pkt->flags & AV_PKT_FLAG_DISCARD);
      if ((cutShortByEnd(d.fmt, d.pkt) || pastIndex) && !indexHolds(d.pkt)) {
        av_packet_unref(d.pkt);
        continue;
      }
      if ((d.pkt->flags & AV_PKT_FLAG_CORRUPT) && index_.frames.empty() && !toldDamage_) {
        toldDamage_ = true;
        warn(name + " may be damaged from frame " + std::to_string(number_ + d.queued) +
             " on: its container marks a packet there as possibly corrupt; decoding on");
      }
    }
    d.pending = false;
    r = avcodec_send_packet(d.ctx, d.pkt);
    av_packet_unref(d.pkt);
    if (r >= 0) ++d.queued;
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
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
  FfmpegLog::Calling calling(&log_);
  DecodedFrame f = decodeNext();
  std::pair<int, int> stretch;
  if (f && seeksWithinSegments() && placeOf(f.get(), &stretch) < 0) leaveSegments(stretch);
  if (f) given(f.get(), number_++);
  return f;
}

// The frame's place in presentation order, known by its timestamp; -1 when
// the index holds no frame of that timestamp.
int FfmpegReader::indexOf(const AVFrame* f) const {
  return placeByTimestamp(f, 0, static_cast<int>(index_.frames.size()));
}

// The frame's place among frames [first, end) of the index, which are in
// presentation order, known by its timestamp; -1 for none.
int FfmpegReader::placeByTimestamp(const AVFrame* f, int first, int end) const {
  const int64_t pts = presentationTime(f->pts, f->pkt_dts, d_->fmt->streams[d_->stream]->codecpar);
  const auto from = index_.frames.begin() + first;
  const auto to = index_.frames.begin() + end;
  const auto it =
      std::lower_bound(from, to, pts, [](const IndexedFrame& e, int64_t t) { return e.pts < t; });
  if (pts == AV_NOPTS_VALUE || it == to || it->pts != pts) return -1;
  return static_cast<int>(it - index_.frames.begin());
}

// The frame's place in the index where its timestamp tells it, without
// counting it; -1 where it does not (a counted segment, no timestamps
// trusted, no such frame).
int FfmpegReader::timedPlaceOf(const AVFrame* f) const {
  if (seeks()) return indexOf(f);
  const std::vector<IndexSegment>& segments = index_.segments;
  const int s = segmentAt(segments, f->pkt_pos);
  if (s < 0 || segments[static_cast<size_t>(s)].counted) return -1;
  return placeByTimestamp(f, segments[static_cast<size_t>(s)].first,
                          segmentEnd(index_, static_cast<size_t>(s)));
}

// The frame's place in the index, in the segment its packet lies in: by its
// timestamp there, or by its count from the segment's first. -1 where the
// decoder gives a frame the segment does not hold, and `*stretch` is then
// the frames of the segment that does not line up.
int FfmpegReader::placeOf(const AVFrame* f, std::pair<int, int>* stretch) {
  const std::vector<IndexSegment>& segments = index_.segments;
  const auto endOf = [&](int s) { return segmentEnd(index_, static_cast<size_t>(s)); };
  const auto lost = [&](int s) {
    *stretch = s < 0 ? std::pair(0, static_cast<int>(index_.frames.size()) - 1)
                     : std::pair(segments[static_cast<size_t>(s)].first, endOf(s) - 1);
    return -1;
  };
  const int s = segmentAt(segments, f->pkt_pos);
  if (s < 0) return lost(s);
  if (counting_ >= 0 && counting_ != s) {
    // A counted segment ends with all of its frames given.
    if (counted_ != endOf(counting_) - segments[static_cast<size_t>(counting_)].first) {
      return lost(counting_);
    }
    counting_ = -1;
  }
  const IndexSegment& segment = segments[static_cast<size_t>(s)];
  const int end = endOf(s);
  if (!segment.counted) {
    const int at = placeByTimestamp(f, segment.first, end);
    return at < 0 ? lost(s) : at;
  }
  if (counting_ != s) {
    counting_ = s;
    counted_ = 0;
  }
  if (segment.first + counted_ >= end) return lost(s);
  return segment.first + counted_++;
}

// Where a segment does not line up with the decoder's frames (it gives more
// or fewer than the segment's packets), no later frame is known by its place
// in the index: the file is read in order from then on, by this reader and
// by later ones, as ffmpeg counts its frames.
void FfmpegReader::leaveSegments(std::pair<int, int> stretch) {
  index_.segments.clear();
  counting_ = -1;
  digestsLearnt_ = true;
  warn(quotedName() + " is read in order from here on: between frames " +
       std::to_string(stretch.first) + " and " + std::to_string(stretch.second) +
       " its decoder gives frames that its index does not hold there");
}

bool FfmpegReader::indexHolds(const AVPacket* pkt) const {
  if (!seeks()) return false;
  const int64_t pts = presentationTime(pkt->pts, pkt->dts, d_->fmt->streams[d_->stream]->codecpar);
  const auto& frames = index_.frames;
  const auto it = std::lower_bound(frames.begin(), frames.end(), pts,
                                   [](const IndexedFrame& e, int64_t t) { return e.pts < t; });
  return pts != AV_NOPTS_VALUE && it != frames.end() && it->pts == pts;
}

// True for a frame shown before the index's first, of those dropped at open.
bool FfmpegReader::shownBeforeFirst(const AVFrame* f) const {
  const int64_t pts = presentationTime(f->pts, f->pkt_dts, d_->fmt->streams[d_->stream]->codecpar);
  return pts != AV_NOPTS_VALUE && !index_.frames.empty() && pts < index_.frames.front().pts;
}

// Decodes on to frame n, passing the frames before it. Null at the end of
// the video (kEnd), when the decoder went past n without giving it (kPassed:
// a frame it cannot reproduce from where it started), or when a frame from
// the seek's starting frame on comes out with damage concealed (kUnsure):
// the decoder conceals from the pictures it decoded last, on its frame
// threads in turn, and after a seek those are not the pictures an in-order
// decode conceals from.
DecodedFrame FfmpegReader::decodeUpTo(int n, Reached* how) {
  *how = Reached::kEnd;
  for (;;) {
    DecodedFrame f = decodeNext();
    if (!f && seeks() && intraOnly_ && number_ >= 0 &&
        number_ < static_cast<int>(index_.frames.size())) {
      leaveOutPacketsOfNoPicture(number_, static_cast<int>(index_.frames.size()), n);
    }
    if (!f) return nullptr;
    int at = number_;
    bool timed = seeks();
    if (seeks()) {
      at = indexOf(f.get());
      if (at < 0 && shownBeforeFirst(f.get())) continue;
      if (at < 0) {
        throw MediaError("cannot find frame " + std::to_string(n) + " of " + quotedName() +
                         ": the decoder gives a frame whose timestamp its index does not hold");
      }
    } else if (seeksWithinSegments()) {
      std::pair<int, int> stretch;
      at = placeOf(f.get(), &stretch);
      if (at < 0) {
        leaveSegments(stretch);
        // In order from the first frame, the count is the frame's place.
        if (seekFrom_ >= 0) {
          rewind();
          continue;
        }
        at = number_;
      } else {
        timed = timedPlaceOf(f.get()) >= 0;
      }
    }
    // Pictures shown before the seek's starting frame are not reached.
    if (timed && seekFrom_ >= 0 && at < seekFrom_) continue;
    if (timed && at != number_ && !onlyPassedOver(at)) {
      countInDecoderOrder();
      *how = Reached::kRecounted;
      return nullptr;
    }
    if (timed && seeks() && intraOnly_ && at > number_) leaveOutPacketsOfNoPicture(number_, at, n);
    number_ = at + 1;
    if (seekFrom_ >= 0 && at >= seekFrom_ && concealed(f.get())) {
      *how = Reached::kUnsure;
      return nullptr;
    }
    if (at == n) {
      given(f.get(), n);
      *how = Reached::kFrame;
      return f;
    }
    if (at > n) {
      *how = Reached::kPassed;
      return nullptr;
    }
    if (seekFrom_ < 0) learnPassedOver(std::move(f), at);
  }
}

// True when the decoder, giving frame `at` where frame number_ comes next,
// only passed over the frames between (it gives none of a damaged packet);
// false when their timestamps do not follow its order: a frame before
// comes out later, as when a stretch of B-frames carries decoding times as
// presentation times, or one came out already. The frames looked at are
// given again by decodeNext.
bool FfmpegReader::onlyPassedOver(int at) {
  if (at < number_) return false;
  std::deque<DecodedFrame> seen;
  bool earlier = false;
  while (!earlier && seen.size() < kMaxLeadingPictures) {
    DecodedFrame f = decodeNext();
    if (!f) break;
    const int place = timedPlaceOf(f.get());
    seen.push_back(std::move(f));
    if (place < 0) break;
    earlier = place >= number_ && place < at;
  }
  while (!seen.empty()) {
    d_->ahead.push_front(std::move(seen.back()));
    seen.pop_back();
  }
  return !earlier;
}

// Where the decoder's order contradicts the timestamps (past the stretch the
// index checked them in), they tell no frame: the file is indexed again
// with its frames counted in the decoder's order, as ffmpeg counts them,
// and kept so for later readers. The decoder starts again from the first
// frame.
void FfmpegReader::countInDecoderOrder() {
  FrameIndex counted = indexVideo(path_, d_->fmt, d_->stream, d_->headerEnd, &log_, true);
  keepDigestsOfThisDecoder(&counted);
  if (counted.frames.empty()) {
    throw MediaError(quotedName() + " has timestamps out of the order its decoder gives its " +
                     "frames in, and cannot be read through to count them");
  }
  index_ = std::move(counted);
  if (indexEnd_ != INT64_MAX) {
    indexEnd_ = -1;
    for (const IndexedFrame& f : index_.frames) indexEnd_ = std::max(indexEnd_, f.pos);
  }
  rewind();
  const int unshown = !seeks() && !seeksWithinSegments() ? unshownAtStart() : 0;
  const int count = static_cast<int>(index_.frames.size()) - unshown;
  if (count != vi_.num_frames) {
    throw MediaError(quotedName() + " has timestamps out of the order its decoder gives its " +
                     "frames in: counted in that order it holds " + std::to_string(count) +
                     " frames, not " + std::to_string(vi_.num_frames) + "; read it again");
  }
  recounted_ = true;
}

// Each packet of an intra-only stream is decoded alone, the same from any
// start: one the decoder gave no picture of, between frames `first` and
// `end`, is no frame, and ffmpeg counts on without it. The index found its
// bytes whole; it is kept without it for later readers, and frame n, whose
// number names another picture now, is refused.
void FfmpegReader::leaveOutPacketsOfNoPicture(int first, int end, int n) {
  takeDigests();
  std::vector<IndexedFrame>& frames = index_.frames;
  frames.erase(frames.begin() + first, frames.begin() + end);
  if (kept_ && index_.kept) kept_->store(index_);
  digestsLearnt_ = false;
  const int left = end - first;
  const std::string packets =
      left == 1 ? "the packet of frame " + std::to_string(first)
                : "the packets of frames " + std::to_string(first) + "-" + std::to_string(end - 1);
  throw MediaError("cannot give frame " + std::to_string(n) + " of " + quotedName() +
                   ": its decoder makes no picture of " + packets + ", which ffmpeg counts as " +
                   (left == 1 ? "no frame" : "no frames") + ": counted so it holds " +
                   std::to_string(frames.size()) + " frames, not " +
                   std::to_string(vi_.num_frames) + "; read it again");
}

// Places the demuxer on the packet of `key`, ready to be sent to a flushed
// decoder: a seek by timestamp lands at or before it, or, failing that, a
// seek by byte position at it; the packets before it are passed over.
bool FfmpegReader::reachPacket(const IndexedFrame& key) {
  Demuxer& d = *d_;
  const AVStream* st = d.fmt->streams[d.stream];
  const int64_t time = key.dts != INT64_MIN ? std::min(key.dts, key.pts) : key.pts;
  const bool byteSeek = key.pos >= 0 && !(d.fmt->iformat->flags & AVFMT_NO_BYTE_SEEK);
  // Where timestamps are missing or jump back, a seek by them may land in
  // the wrong segment.
  const bool byteFirst =
      byteSeek && (key.pts == AV_NOPTS_VALUE ||
                   (seeksWithinSegments() && (d.fmt->iformat->flags & AVFMT_TS_DISCONT)));
  const int64_t second = std::max<int64_t>(1, av_rescale_q(1, {1, 1}, st->time_base));
  for (int attempt = 0; attempt < 4; ++attempt) {
    int r;
    if (attempt == (byteFirst ? 0 : 1) && byteSeek) {
      r = av_seek_frame(d.fmt, d.stream, key.pos, AVSEEK_FLAG_BYTE);
    } else if (key.pts == AV_NOPTS_VALUE) {
      continue;
    } else {
      const int64_t back = attempt == 0 ? 0 : second << (attempt * 2);
      r = av_seek_frame(d.fmt, d.stream, time - back, AVSEEK_FLAG_BACKWARD);
    }
    if (d.pending) av_packet_unref(d.pkt);
    d.pending = false;
    avcodec_flush_buffers(d.ctx);
    d.ahead.clear();
    d.draining = false;
    d.queued = 0;
    counting_ = -1;
    log_.take();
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
        log_.take();
        return true;
      }
      const bool past =
          (key.pos >= 0 && d.pkt->pos > key.pos) ||
          (key.dts != INT64_MIN && d.pkt->dts != AV_NOPTS_VALUE && d.pkt->dts > key.dts);
      av_packet_unref(d.pkt);
      if (past) break;
    }
  }
  log_.take();
  return false;
}

// Frame n by a seek: from the last frame before it that decoding can start
// at, else an earlier one, else from the start; or by decoding on, where
// the decoder is on its way to n already.
DecodedFrame FfmpegReader::seekTo(int n) {
  // A later reader may start before this one closes.
  storeDigests();
  const auto& frames = index_.frames;
  int from = n;
  while (from >= 0 && !frames[static_cast<size_t>(from)].seekable) --from;
  Reached how = Reached::kEnd;
  if (n >= number_ && from < number_) {
    DecodedFrame f = decodeUpTo(n, &how);
    if (how != Reached::kPassed && how != Reached::kUnsure) return f;
  }
  for (int tries = 0; how != Reached::kUnsure && from >= 0 && tries < 3; ++tries) {
    if (reachPacket(frames[static_cast<size_t>(from)])) {
      number_ = from;
      seekFrom_ = from;
      DecodedFrame f = decodeUpTo(n, &how);
      if (how != Reached::kPassed && how != Reached::kUnsure) return f;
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
  Reached how = Reached::kEnd;
  DecodedFrame f = decodeUpTo(n, &how);
  if (how == Reached::kRecounted) return nullptr;
  if (how == Reached::kUnsure) {
    rewind();
    f = decodeUpTo(n, &how);
  }
  if (how == Reached::kPassed) {
    throw MediaError(quotedName() + " is damaged: frame " + std::to_string(n) +
                     " cannot be decoded");
  }
  return f;
}

ReadFrame FfmpegReader::read(int n, IScriptEnvironment* env) {
  if (n < 0 || (countKnown_ && n >= vi_.num_frames)) return {};
  FfmpegLog::Calling calling(&log_);
  bool checkNow = !leaveChecks_;
  if (!checkNow) {
    std::lock_guard<std::mutex> lock(checks_->mutex);
    checkNow = checks_->differing.erase(n) != 0;
  }
  ReadFrame out = decoded(n, env);
  if (!checkNow && seekFrom_ < 0) {
    leaveCheck(n, out);
    return out;
  }
  if (differsFromDigest(n, out)) {
    // Decoding in order from the start is what the digest was taken from.
    out = decoded(n, env, true);
    if (!out.frame || digestOf(out.frame) != index_.frames[static_cast<size_t>(n)].digest) {
      throw notReproducible(n, quotedName());
    }
  }
  return out;
}

ReadFrame FfmpegReader::decoded(int n, IScriptEnvironment* env, bool fromStart) {
  DecodedFrame f;
  if (n == 0 && first_ && !fromStart) {
    f = std::move(first_);
  } else {
    first_.reset();
    try {
      recounted_ = false;
      if (fromStart) {
        rewind();
        f = decodeOnTo(n);
      } else if (n == number_) {
        f = decodeOnTo(n);
      } else if (forwardOnly_) {
        throw readTwice(n, quotedName());
      } else if (seeks() && n >= static_cast<int>(index_.frames.size())) {
        // Packets of no picture were left out of the index since open.
        throw endsBefore(n, vi_.num_frames, quotedName());
      } else if (seeks() || seeksWithinSegments()) {
        f = seekTo(n);
      } else {
        if (n < number_ || number_ < 0) rewind();
        f = decodeOnTo(n);
      }
      // Frames counted on the way by a new index, which left the reader at
      // the start: read on in order from there, since no digest is known yet
      // to check a seek by, and decoding from a segment's start may conceal
      // damage otherwise than the in-order decode did.
      if (recounted_) f = decodeOnTo(n);
    } catch (...) {
      // A failed read leaves the decoder at no known frame: the next one
      // seeks or starts again rather than count on from there.
      number_ = -1;
      throw;
    }
  }
  if (!f) {
    if (countKnown_) throw endsBefore(n, vi_.num_frames, quotedName());
    return {};
  }
  return delivered(std::move(f), env);
}

ReadFrame FfmpegReader::delivered(DecodedFrame f, IScriptEnvironment* env) {
  ReadFrame out;
  out.topFieldFirst = topFieldFirst(f.get(), description_.fieldOrder);
  if (turn_ != Turn::kNone) {
    out.frame = turned(f.get(), env);
    return out;
  }
  out.frame = conversion_ ? converted(f.get(), vi_, env) : shareDecodedFrame(f, vi_);
  if (!out.frame) out.frame = copyDecodedFrame(f.get(), vi_, env);
  return out;
}

// A frame given in order from the first frame is the one its digest is
// taken from, when none is known yet; true for a frame that does not match
// the digest known.
bool FfmpegReader::differsFromDigest(int n, const ReadFrame& frame) {
  if (!frame.frame || static_cast<size_t>(n) >= index_.frames.size()) return false;
  IndexedFrame& e = index_.frames[static_cast<size_t>(n)];
  if (!e.digested && seekFrom_ >= 0) return false;
  const uint64_t digest = digestOf(frame.frame);
  if (!e.digested) {
    learnDigest(n, digest);
    return false;
  }
  return digest != e.digest;
}

// A frame passed over on the way to another, decoded in order from the
// first frame, leaves its digest too, where it is handed out as decoded: a
// later seek to it is then checked as well. A seek that starts at a damaged
// picture may conceal it otherwise than the in-order decode, and frame
// threads lose the decoder's word on that (the flags a thread sets after
// another took its picture to give it out).
void FfmpegReader::learnPassedOver(DecodedFrame f, int n) {
  if (turn_ != Turn::kNone || conversion_ || static_cast<size_t>(n) >= index_.frames.size()) {
    return;
  }
  if (index_.frames[static_cast<size_t>(n)].digested) return;
  const PVideoFrame frame = shareDecodedFrame(f, vi_);
  if (frame) learnDigest(n, digestOf(frame));
}

// A frame given in order from the first, as differsFromDigest checks it,
// but on the thread that runs the check: a frame that differs is read again.
void FfmpegReader::leaveCheck(int n, ReadFrame& frame) const {
  if (!frame.frame || static_cast<size_t>(n) >= index_.frames.size()) return;
  const IndexedFrame& e = index_.frames[static_cast<size_t>(n)];
  frame.check = [checks = checks_, n, known = e.digested,
                 expected = e.digest](const PVideoFrame& f) {
    const uint64_t digest = digestOf(f);
    std::lock_guard<std::mutex> lock(checks->mutex);
    if (!known) {
      checks->learnt.emplace_back(n, digest);
      return true;
    }
    if (digest == expected) return true;
    checks->differing.insert(n);
    return false;
  };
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
  const auto giveBack = [](void* owner) {
    planesLetGo(static_cast<AVFrame*>(owner));
    FreeAvFrame()(static_cast<AVFrame*>(owner));
  };
  PVideoFrame out = host::lendFrame(vi, planes, giveBack, f.get());
  if (out) f.release();
  return out;
}

PVideoFrame copyDecodedFrame(const AVFrame* f, const VideoInfo& vi, IScriptEnvironment* env) {
  PVideoFrame out = env->NewVideoFrame(vi);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const int i = avPlane(plane);
    host::copyPlane(out->GetWritePtr(plane), out->GetPitch(plane), f->data[i], f->linesize[i],
                    out->GetRowSize(plane), out->GetHeight(plane));
  }
  return out;
}

}  // namespace vantrell::media
