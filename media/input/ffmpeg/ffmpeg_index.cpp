#include "media/input/ffmpeg/ffmpeg_index.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "media/common/source_clip.h"
#include "media/input/ffmpeg/ffmpeg_input.h"
#include "media/input/ffmpeg/ffmpeg_log.h"
#include "media/input/ffmpeg/index_cache.h"
#include "media/input/ffmpeg/index_segments.h"
#include "media/input/ffmpeg/packet_pictures.h"
#include "media/input/ffmpeg/presentation_order.h"
#include "media/input/ffmpeg/sync_points.h"
#include "media/input/ffmpeg/table_only_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

namespace vantrell::media {

namespace {

// The bytes of a sync sample read for its NAL units: enough for the
// parameter sets, the SEI and the first slice header before the picture.
constexpr int64_t kSyncHead = 4096;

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

// A VP8 inter frame its header marks as not shown (an alt-ref frame, which
// WebM keeps as a packet of its own with the next frame's timestamp) is
// decoded for the frames after it and gives none. A packet read from an
// MP4's tables holds zeros, which mark a key frame.
bool hiddenFrame(const AVCodecParameters* par, const AVPacket* pkt) {
  return par->codec_id == AV_CODEC_ID_VP8 && pkt->size >= 3 && (pkt->data[0] & 0x01) &&
         !(pkt->data[0] & 0x10);
}

// Reads the packets of the video stream without decoding them; the result
// of the last av_read_frame, AVERROR_EOF when the input was read through.
struct Collected {
  std::vector<IndexedFrame> frames;  // in decoding order
  std::vector<bool> resets;          // of each frame: see intoPresentationOrder
  // The video's packet the end of the file cut short, left out of frames.
  std::optional<IndexedFrame> cut;
  // Packets left out of frames for giving no picture, and the place in
  // frames of the first.
  int noPicture = 0;
  size_t firstNoPicture = 0;
};

int collectFrames(AVFormatContext* fmt, int stream, const AVCodecParameters* par, Collected* out,
                  int64_t* consumed, FfmpegLog* log, bool wholePackets) {
  PacketPictures pictures(par, log, wholePackets);
  AVPacket* pkt = av_packet_alloc();
  int r = pkt ? 0 : AVERROR(ENOMEM);
  while (r >= 0 && (r = av_read_frame(fmt, pkt)) >= 0) {
    if (pkt->pos >= 0) *consumed = std::max(*consumed, pkt->pos + pkt->size);
    // A packet marked to discard is decoded for the frames after it and
    // never shown (an edit list that starts within a GOP).
    // A packet the end of the file cut short is set apart: whether it is a
    // frame is found by decoding it.
    if (pkt->stream_index == stream && !(pkt->flags & AV_PKT_FLAG_DISCARD) &&
        !hiddenFrame(par, pkt)) {
      IndexedFrame f;
      f.pts = presentationTime(pkt->pts, pkt->dts, par);
      f.dts = pkt->dts == AV_NOPTS_VALUE ? INT64_MIN : pkt->dts;
      f.pos = pkt->pos;
      f.seekable = f.pts != AV_NOPTS_VALUE && startsCleanly(par, pkt);
      f.damaged = (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0;
      if (cutShortByEnd(fmt, pkt)) {
        f.seekable = f.damaged = false;
        out->cut = f;
      } else if (!pictures.shows(pkt)) {
        // ffmpeg counts its frames on past a packet of no picture.
        if (out->noPicture++ == 0) out->firstNoPicture = out->frames.size();
      } else {
        out->frames.push_back(f);
        out->resets.push_back(resetsOrder(par, pkt));
      }
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return r;
}

// An MP4 or MOV file's tables already hold every sample's place, size,
// timestamps and sync mark: the demuxer is run over the file as
// TableOnlyFile shows it, so that the pass reads the tables and the head of
// each sync sample, not the video (the head of every sample of a video whose
// packets may give no picture, and all of a JPEG's).
int indexFromTables(const std::string& path, const AVFormatContext* opened, int stream,
                    FfmpegLog* log, Collected* collected) {
  std::vector<TableOnlyFile::Payload> payloads;
  // Whether a packet of the video gives a picture is told by its first
  // bytes, and for a JPEG by all of them.
  const AVCodecID codec = opened->streams[stream]->codecpar->codec_id;
  const bool judged = judgesPackets(codec);
  const bool whole = codec == AV_CODEC_ID_MJPEG;
  for (unsigned i = 0; i < opened->nb_streams; ++i) {
    AVStream* st = opened->streams[i];
    const int count = avformat_index_get_entries_count(st);
    for (int e = 0; e < count; ++e) {
      const AVIndexEntry* entry = avformat_index_get_entry(st, e);
      if (!entry || entry->pos < 0 || entry->size <= 0) continue;
      const bool video = static_cast<int>(i) == stream;
      const bool sync = video && (entry->flags & AVINDEX_KEYFRAME);
      int64_t head = sync || (video && judged) ? std::min<int64_t>(entry->size, kSyncHead) : 0;
      if (video && whole) head = entry->size;
      payloads.push_back({entry->pos, entry->pos + entry->size, entry->pos + head});
    }
  }
  if (payloads.empty()) return AVERROR(ENOSYS);
  TableOnlyFile file(path, std::move(payloads));
  if (!file.open()) return AVERROR(ENOENT);
  constexpr int kBuffer = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  AVIOContext* io = buffer ? avio_alloc_context(buffer, kBuffer, 0, &file, TableOnlyFile::read,
                                                nullptr, TableOnlyFile::seek)
                           : nullptr;
  AVFormatContext* fmt = io ? newFormatContext(log) : nullptr;
  int r = AVERROR(ENOMEM);
  if (fmt) {
    fmt->pb = io;
    r = avformat_open_input(&fmt, path.c_str(), opened->iformat, nullptr);
    if (r >= 0) {
      int64_t consumed = 0;
      r = collectFrames(fmt, stream, opened->streams[stream]->codecpar, collected, &consumed, log,
                        whole);
      avformat_close_input(&fmt);
    }
  }
  // The parser of a stream's headers finds no headers in the zeros, and says
  // so; damage of the tables themselves fails the open.
  log->take();
  if (io)
    av_freep(&io->buffer);
  else
    av_free(buffer);
  avio_context_free(&io);
  return r;
}

// What the decoder makes of a packet the end of the file cut short.
enum class CutFrame {
  kUnknown,  // the decoding could not be done to the end
  kNone,     // no frame
  kShown,    // a frame, the missing part concealed
  // A frame of none of the packet's data, which ffmpeg shows as whatever
  // the decoder's memory held: it differs from one decode to the next.
  kEmpty,
};

// A second demuxer and decoder of the file's video stream, which decode
// without making pixels: which pictures come out, in what order and whether
// flagged damaged does not hang on them. `ready` once both are open.
struct PictureProbe {
  PictureProbe(const std::string& path, const AVFormatContext* opened, int stream, FfmpegLog* log,
               int threads)
      : log(log) {
    const AVCodecParameters* par = opened->streams[stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    fmt = codec ? newFormatContext(log) : nullptr;
    if (!fmt || avformat_open_input(&fmt, path.c_str(), opened->iformat, nullptr) < 0) return;
    // A damaged TS opened again may not have found the stream yet by then.
    if (stream >= static_cast<int>(fmt->nb_streams)) return;
    ctx = avcodec_alloc_context3(codec);
    pkt = av_packet_alloc();
    frame = av_frame_alloc();
    if (!ctx || !pkt || !frame || avcodec_parameters_to_context(ctx, par) < 0) return;
    ctx->opaque = log;
    ctx->thread_count = threads;
    ctx->skip_loop_filter = AVDISCARD_ALL;
    ctx->skip_idct = AVDISCARD_ALL;
    ready = avcodec_open2(ctx, codec, nullptr) >= 0;
  }
  ~PictureProbe() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    log->take();
  }
  PictureProbe(const PictureProbe&) = delete;
  PictureProbe& operator=(const PictureProbe&) = delete;

  FfmpegLog* log;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  bool ready = false;
};

// What the decoder makes of `cut`, the video's last packet in decoding
// order, which the end of the file may have cut short: it may conceal the
// part missing, or find nothing in it to show; only decoding it tells. It is
// decoded from the last sync point of `frames` (the packets before it, in
// decoding order) that it does not come before, to the end.
CutFrame decodeCut(const std::string& path, const AVFormatContext* opened, int stream,
                   const std::vector<IndexedFrame>& frames, const IndexedFrame& cut,
                   FfmpegLog* log) {
  if (cut.pts == AV_NOPTS_VALUE) return CutFrame::kUnknown;
  const IndexedFrame* from = nullptr;
  size_t pictures = 1;  // to decode, the cut included
  for (auto it = frames.rbegin(); it != frames.rend() && !from; ++it, ++pictures) {
    if (it->seekable && it->pts <= cut.pts) from = &*it;
  }
  // Each frame thread brings its own copy of the decoder's state and its own
  // frames, first touched there: past one for about every kPicturesPerThread
  // pictures, a thread costs more than it saves, in time as in CPU.
  constexpr size_t kPicturesPerThread = 10;
  const int threads =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(decoderThreads()),
                                        (pictures + kPicturesPerThread - 1) / kPicturesPerThread));
  const AVCodecParameters* par = opened->streams[stream]->codecpar;
  PictureProbe probe(path, opened, stream, log, threads);
  AVFormatContext* fmt = probe.fmt;
  AVCodecContext* ctx = probe.ctx;
  AVPacket* pkt = probe.pkt;
  AVFrame* frame = probe.frame;
  bool ready = probe.ready;
  if (ready && from) {
    const int64_t time = from->dts != INT64_MIN ? std::min(from->dts, from->pts) : from->pts;
    ready = av_seek_frame(fmt, stream, time, AVSEEK_FLAG_BACKWARD) >= 0;
  }
  // Where no picture can refer to a non-reference one, those before the cut
  // cannot change what the decoder makes of it. In HEVC a higher temporal
  // sub-layer may refer to a sub-layer non-reference picture: there, only a
  // stream of one sub-layer has none.
  const bool hevc = par->codec_id == AV_CODEC_ID_HEVC;
  const size_t extraSize = static_cast<size_t>(std::max(0, par->extradata_size));
  const int lengthSize = nalLengthSize(NalCodec::kHevc, par->extradata, extraSize);
  bool nonReferenceUnused =
      par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_MPEG2VIDEO ||
      par->codec_id == AV_CODEC_ID_MPEG1VIDEO ||
      (hevc && hevcSubLayers(par->extradata, extraSize, lengthSize > 0 ? -1 : 0) == 1);
  CutFrame made = CutFrame::kNone;
  bool reached = !from;
  bool cutSent = false;
  bool cutInvalid = false;  // the decoder found the data from `cut` on invalid
  bool drained = false;
  while (ready && !drained) {
    int r = avcodec_receive_frame(ctx, frame);
    if (r == 0) {
      if (presentationTime(frame->pts, frame->pkt_dts, par) == cut.pts) {
        const bool concealed =
            frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT);
        made = cutInvalid && !concealed ? CutFrame::kEmpty : CutFrame::kShown;
      }
      av_frame_unref(frame);
      continue;
    }
    cutInvalid = cutInvalid || (cutSent && r == AVERROR_INVALIDDATA);
    drained = r == AVERROR_EOF;
    if (r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) break;
    if (av_read_frame(fmt, pkt) < 0) {
      avcodec_send_packet(ctx, nullptr);
      continue;
    }
    // A seek lands at or before the sync point; decoding starts there.
    reached = reached || (pkt->stream_index == stream &&
                          presentationTime(pkt->pts, pkt->dts, par) == from->pts &&
                          (from->pos < 0 || pkt->pos == from->pos));
    if (reached && pkt->stream_index == stream) {
      cutSent =
          cutSent || (pkt->pos == cut.pos && presentationTime(pkt->pts, pkt->dts, par) == cut.pts);
      if (hevc && hevcSubLayers(pkt->data, static_cast<size_t>(pkt->size), lengthSize) > 1) {
        nonReferenceUnused = false;
      }
      ctx->skip_frame = cutSent || !nonReferenceUnused ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
      r = avcodec_send_packet(ctx, pkt);
      cutInvalid = cutInvalid || (cutSent && r == AVERROR_INVALIDDATA);
    }
    av_packet_unref(pkt);
  }
  // A seek by time that landed past the sync point (timestamps that repeat)
  // decoded none of it, and tells nothing of the cut.
  return drained && reached ? made : CutFrame::kUnknown;
}

// Decodes the video's first packets and tells whether the frames come out
// of the decoder in the order of their timestamps: a container may give each
// packet its decoding time as its presentation time (a raw stream with
// B-frames copied into MP4), and the timestamps then name the wrong frames.
// True where the decoding cannot be done to tell.
bool timestampsFollowOutput(const std::string& path, const AVFormatContext* opened, int stream,
                            FfmpegLog* log) {
  // Reordering shows within the first few pictures after a sync point.
  constexpr int kPackets = 32;
  const AVCodecParameters* par = opened->streams[stream]->codecpar;
  const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
  // A decoder that cannot reorder gives its frames in packet order. AVS2
  // and AVS3 have B-frames though FFmpeg does not mark them so.
  const bool mayReorder = par->codec_id == AV_CODEC_ID_AVS2 || par->codec_id == AV_CODEC_ID_AVS3 ||
                          (desc && (desc->props & AV_CODEC_PROP_REORDER));
  if (desc && ((desc->props & AV_CODEC_PROP_INTRA_ONLY) || !mayReorder)) return true;
  PictureProbe probe(path, opened, stream, log, decoderThreads());
  AVFormatContext* fmt = probe.fmt;
  AVCodecContext* ctx = probe.ctx;
  AVPacket* pkt = probe.pkt;
  AVFrame* frame = probe.frame;
  const bool ready = probe.ready;
  bool ordered = true;
  int64_t last = AV_NOPTS_VALUE;
  int sent = 0;
  while (ready && ordered) {
    const int r = avcodec_receive_frame(ctx, frame);
    if (r == 0) {
      const int64_t pts = presentationTime(frame->pts, frame->pkt_dts, par);
      if (pts != AV_NOPTS_VALUE) {
        ordered = last == AV_NOPTS_VALUE || pts > last;
        last = pts;
      }
      av_frame_unref(frame);
      continue;
    }
    if (r != AVERROR(EAGAIN)) break;
    bool read = false;
    while (!read && sent < kPackets && av_read_frame(fmt, pkt) >= 0) {
      read = pkt->stream_index == stream;
      if (read) {
        avcodec_send_packet(ctx, pkt);
        ++sent;
      }
      av_packet_unref(pkt);
    }
    if (!read) avcodec_send_packet(ctx, nullptr);
  }
  return ordered;
}

// One line, where the end of the file cut the video short: `kind` is what
// frame `at` of the video's `count` is marked.
void sayCutShort(const std::string& name, CutShort kind, size_t at, size_t count) {
  const std::string end = ", and the video ends before it, at frame " + std::to_string(count);
  switch (kind) {
    case CutShort::kEnds: warn(name + " is cut short: its last frame is incomplete" + end); break;
    case CutShort::kEndsEmpty:
      warn(name + " is cut short: its last frame is incomplete, with nothing in it the decoder " +
           "can show (ffmpeg shows a frame of whatever its memory held)" + end);
      break;
    case CutShort::kFrame:
      warn(name + " is cut short: frame " + std::to_string(at) +
           " is incomplete, and is given as the decoder makes it of what is there, as ffmpeg " +
           "gives it");
      break;
    case CutShort::kNo: break;
  }
}

void sayCutShort(const std::string& name, const FrameIndex& index) {
  const std::vector<IndexedFrame>& frames = index.frames;
  const auto cut = std::find_if(frames.begin(), frames.end(),
                                [](const IndexedFrame& f) { return f.cutShort != CutShort::kNo; });
  if (cut == frames.end()) return;
  sayCutShort(name, cut->cutShort, static_cast<size_t>(cut - frames.begin()), frames.size());
}

}  // namespace

FrameIndex indexVideo(const std::string& path, const AVFormatContext* opened, int stream,
                      int64_t headerEnd, FfmpegLog* log, bool outOfOrder) {
  FrameIndex index;
  index.stream = stream;
  const AVCodecParameters* par = opened->streams[stream]->codecpar;
  if (isY4m(opened)) {
    const int64_t step = y4mFrameStep(par);
    const int count = countY4mFrames(opened->pb, headerEnd, step);
    if (count > 0) {
      index.frames.resize(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        index.frames[static_cast<size_t>(i)] = {i, i, headerEnd + i * step, true, false};
      }
      index.timestampsTrusted = true;
      return index;
    }
  }
  const KeptIndex cache(path, stream);
  std::optional<FrameIndex> cached;
  if (!outOfOrder) cached = cache.load();
  if (cached) {
    sayCutShort(inputName(path), *cached);
    cached->kept = true;
    return std::move(*cached);
  }
  Collected collected;
  int r = isMov(opened) ? indexFromTables(path, opened, stream, log, &collected) : AVERROR(ENOSYS);
  if (r != AVERROR_EOF) {
    collected = Collected();
    AVFormatContext* fmt = newFormatContext(log);
    if (!fmt) return index;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return index;
    int64_t consumed = fmt->pb ? avio_tell(fmt->pb) : 0;
    r = collectFrames(fmt, stream, par, &collected, &consumed, log, true);
    try {
      if (r == AVERROR_EOF) {
        checkNotTruncated(fmt, consumed, inputName(path), collected.frames.size());
      }
    } catch (...) {
      avformat_close_input(&fmt);
      throw;
    }
    avformat_close_input(&fmt);
  }
  // What the demuxer logs names no frame: damage is found by decoding, in
  // the frame it is found in.
  log->take();
  std::vector<IndexedFrame>& frames = collected.frames;
  if (r != AVERROR_EOF || frames.empty() || frames.size() >= INT_MAX) return index;
  if (collected.noPicture > 0) {
    const bool one = collected.noPicture == 1;
    warn(inputName(path) + " is damaged: its decoder makes no picture of " +
         (one ? "a packet" : std::to_string(collected.noPicture) + " packets") +
         " of its video (the first before frame " + std::to_string(collected.firstNoPicture) +
         "), and ffmpeg counts " + (one ? "it" : "them") + " as no frame" + (one ? "" : "s"));
  }
  // An MPEG-TS gives the last packet of a stream at the end of the file,
  // whether all of it is there or not, and cannot say which.
  const bool lastUnsure = !collected.cut && isMpegTs(opened);
  bool lastResets = false;
  if (lastUnsure) {
    collected.cut = frames.back();
    lastResets = collected.resets.back();
    frames.pop_back();
    collected.resets.pop_back();
  }
  CutFrame cut = collected.cut ? decodeCut(path, opened, stream, frames, *collected.cut, log)
                               : CutFrame::kUnknown;
  // Where it is not known to be cut short, the packet is a frame unless it
  // is shown to be none.
  const bool kept = cut == CutFrame::kShown || (lastUnsure && cut == CutFrame::kUnknown);
  if (kept) {
    frames.push_back(*collected.cut);
    collected.resets.push_back(lastResets);
  }
  const std::string name = inputName(path);
  // Timestamps that reorder the packets were written by what knew the order
  // they are shown in; ones that rise with the packets may be decoding times.
  const bool reordered = std::adjacent_find(frames.begin(), frames.end(),
                                            [](const IndexedFrame& a, const IndexedFrame& b) {
                                              return b.pts < a.pts;
                                            }) != frames.end();
  const bool followed =
      !outOfOrder && (reordered || timestampsFollowOutput(path, opened, stream, log));
  if (!followed) {
    warn(name + " has timestamps out of the order its decoder gives its frames in: its " +
         "frames are counted in that order");
  }
  index.timestampsTrusted = followed && intoPresentationOrder(frames, collected.resets);
  // Without timestamps to know it by, the reader does not decode a packet
  // cut short (left in decoding order, it is the last).
  if (kept && !lastUnsure && !index.timestampsTrusted) {
    frames.pop_back();
    collected.resets.pop_back();
    cut = CutFrame::kUnknown;
  }
  if (!index.timestampsTrusted) intoSegments(frames, collected.resets, followed, &index.segments);
  // The end's cut is kept on the last frame; a video of no frames but the
  // one cut short has none to keep it on, and is said so here alone.
  const auto markEnd = [&](CutShort kind) {
    if (frames.empty()) {
      sayCutShort(name, kind, 0, 0);
    } else {
      frames.back().cutShort = kind;
    }
  };
  if (cut == CutFrame::kNone || (cut == CutFrame::kUnknown && collected.cut && !lastUnsure)) {
    markEnd(CutShort::kEnds);
  } else if (cut == CutFrame::kEmpty) {
    markEnd(CutShort::kEndsEmpty);
  } else if (cut == CutFrame::kShown && !lastUnsure) {
    const auto shown = std::find_if(frames.begin(), frames.end(), [&](const IndexedFrame& f) {
      return f.pts == collected.cut->pts && f.pos == collected.cut->pos;
    });
    if (shown != frames.end()) shown->cutShort = CutShort::kFrame;
  }
  index.frames = std::move(frames);
  // Counted again, the file was said cut short as it was opened.
  if (!outOfOrder) sayCutShort(name, index);
  index.kept = true;
  cache.store(index);
  return index;
}

}  // namespace vantrell::media
