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

// Reads the packets of the video stream without decoding them; the result
// of the last av_read_frame, AVERROR_EOF when the input was read through.
struct Collected {
  std::vector<IndexedFrame> frames;  // in decoding order
  std::vector<bool> resets;          // of each frame: see intoPresentationOrder
  bool cutShort = false;             // a packet the end of the file cut short was left out
};

int collectFrames(AVFormatContext* fmt, int stream, const AVCodecParameters* par, Collected* out,
                  int64_t* consumed) {
  AVPacket* pkt = av_packet_alloc();
  int r = pkt ? 0 : AVERROR(ENOMEM);
  while (r >= 0 && (r = av_read_frame(fmt, pkt)) >= 0) {
    if (pkt->pos >= 0) *consumed = std::max(*consumed, pkt->pos + pkt->size);
    // A packet marked to discard is decoded for the frames after it and
    // never shown (an edit list that starts within a GOP).
    // Nor is a packet the end of the file cut short a frame.
    const bool cut = pkt->stream_index == stream && cutShortByEnd(fmt, pkt);
    out->cutShort = out->cutShort || cut;
    if (pkt->stream_index == stream && !(pkt->flags & AV_PKT_FLAG_DISCARD) && !cut) {
      IndexedFrame f;
      f.pts = presentationTime(pkt->pts, pkt->dts, par);
      f.dts = pkt->dts == AV_NOPTS_VALUE ? INT64_MIN : pkt->dts;
      f.pos = pkt->pos;
      f.seekable = f.pts != AV_NOPTS_VALUE && startsCleanly(par, pkt);
      f.damaged = (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0;
      out->frames.push_back(f);
      out->resets.push_back(resetsOrder(par, pkt));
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
int indexFromTables(const std::string& path, const AVFormatContext* opened, int stream,
                    FfmpegLog* log, Collected* collected) {
  std::vector<TableOnlyFile::Payload> payloads;
  for (unsigned i = 0; i < opened->nb_streams; ++i) {
    AVStream* st = opened->streams[i];
    const int count = avformat_index_get_entries_count(st);
    for (int e = 0; e < count; ++e) {
      const AVIndexEntry* entry = avformat_index_get_entry(st, e);
      if (!entry || entry->pos < 0 || entry->size <= 0) continue;
      const bool sync = static_cast<int>(i) == stream && (entry->flags & AVINDEX_KEYFRAME);
      const int64_t head = sync ? std::min<int64_t>(entry->size, kSyncHead) : 0;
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
      r = collectFrames(fmt, stream, opened->streams[stream]->codecpar, collected, &consumed);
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

}  // namespace

FrameIndex indexVideo(const std::string& path, const AVFormatContext* opened, int stream,
                      int64_t headerEnd, FfmpegLog* log) {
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
  if (std::optional<FrameIndex> kept = cache.load()) {
    kept->kept = true;
    return std::move(*kept);
  }
  Collected collected;
  int r = isMov(opened) ? indexFromTables(path, opened, stream, log, &collected) : AVERROR(ENOSYS);
  if (r != AVERROR_EOF) {
    collected = Collected();
    AVFormatContext* fmt = newFormatContext(log);
    if (!fmt) return index;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return index;
    int64_t consumed = fmt->pb ? avio_tell(fmt->pb) : 0;
    r = collectFrames(fmt, stream, par, &collected, &consumed);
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
  if (collected.cutShort) {
    warn(inputName(path) + " is cut short: its last frame is incomplete, and the video ends " +
         "before it, at frame " + std::to_string(frames.size()));
  }
  index.timestampsTrusted = intoPresentationOrder(frames, collected.resets);
  if (!index.timestampsTrusted) intoSegments(frames, collected.resets, &index.segments);
  index.frames = std::move(frames);
  index.kept = true;
  cache.store(index);
  return index;
}

}  // namespace vantrell::media
