// The reader of a video file or stream with FFmpeg's libraries: one video
// stream, on whichever single thread calls it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/common/media_error.h"
#include "media/common/source_clip.h"
#include "media/input/ffmpeg/ffmpeg_log.h"
#include "media/input/ffmpeg/format_conversion.h"
#include "media/input/ffmpeg/frame_index.h"
#include "media/input/ffmpeg/index_cache.h"
#include "media/input/ffmpeg/upright.h"
#include "media/input/frame_reader.h"
#include "media/input/frame_size.h"
#include "plugin/host_interface.h"

struct AVFrame;
struct AVPacket;

namespace vantrell::media {

struct FreeAvFrame {
  void operator()(AVFrame* f) const;
};
using DecodedFrame = std::unique_ptr<AVFrame, FreeAvFrame>;

// The first video stream of `path` ("-" is standard input). 8-bit planar
// 4:2:0 video becomes an I420 clip; camera, still and RGB formats are
// converted to it as they are read (format_conversion.h), and said once on
// standard error; any other pixel format, which the filters would refuse
// frame by frame, is refused at open. A stream that carries a rotation gives
// its frames turned upright, as ffmpeg does (upright.h), and the clip their
// upright size; said once on standard error. Errors throw MediaError.
// Damage is judged per frame by the decoder: where ffmpeg decodes on, so
// does the reader, and the frames the decoder concealed damage in are named
// once on standard error as the reader closes; only a frame the decoder
// cannot give is refused. A packet the container marks as possibly corrupt
// is decoded, and said once. Pictures shown before the first frame the
// decoder gives are not frames, nor is a packet of intra-only video that
// gives no picture: the index leaves out those its bytes tell of, and the
// reader refuses the frame where decoding first finds another, keeping the
// index without it for later readers.
//
// A file is indexed at open (see frame_index.h), or its index is taken from
// the cache: the index gives the frame count, and frame n is reached by
// seeking to the last frame from which decoding reproduces it, decoding
// forward and knowing frames by their timestamps. Where the timestamps
// cannot be trusted across the file, frames are reached the same way within
// its segments (see IndexSegment), known by the segment their packet lies
// in and there by their timestamps or their count; without segments, or
// once a segment is found not to line up with the decoder's frames, by
// decoding in order, from the start when going back. Frames known by their
// timestamps must come out of the decoder one after the other: where its
// order contradicts them, the file is indexed again with its frames counted
// in the decoder's order, and kept so. Standard input is read in order only.
// A frame given in order from the first leaves its digest in the index, and
// the cache keeps it for later readers of the file. A frame whose digest is
// known must match it, else it is decoded again in order from the start; a
// frame that still differs (damage the decoder conceals differently each
// time) is refused, naming the frame.
class FfmpegReader : public FrameReader {
 public:
  // Opens and indexes the input, and decodes the first frame, which some
  // streams need to name their pixel format.
  explicit FfmpegReader(const std::string& path);
  ~FfmpegReader() override;
  FfmpegReader(const FfmpegReader&) = delete;
  FfmpegReader& operator=(const FfmpegReader&) = delete;

  const VideoInfo& videoInfo() const override { return vi_; }
  bool frameCountKnown() const override { return countKnown_; }
  // From the stream's parameters, and where they are silent from the first
  // frame.
  const SourceDescription& description() const override { return description_; }
  std::string quotedName() const override;
  // Standard input, or any input that cannot seek (a named pipe read as
  // "pipe:N").
  bool forwardOnly() const override { return forwardOnly_; }
  bool isStream() const { return path_ == "-"; }
  // True when frames are reached by seeking and known by their timestamps.
  bool seeks() const { return index_.timestampsTrusted; }
  // True when frames are reached by seeking within the index's segments,
  // known by the segment their packet lies in.
  bool seeksWithinSegments() const { return !index_.segments.empty(); }
  const FrameIndex& index() const { return index_; }

  // Frame n, shared without a copy where its layout allows.
  ReadFrame read(int n, IScriptEnvironment* env) override;
  // The digest of a frame given in order from the first is then taken, or
  // checked, by the frame's check.
  void leaveChecks() override { leaveChecks_ = true; }
  // The frame after the last one given; null at the end of the video.
  DecodedFrame next();
  // Starts again from the first frame; a stream cannot. Throws MediaError
  // when the input can no longer be opened, and the reader is then as it
  // was.
  void rewind();

 private:
  struct Demuxer;
  std::unique_ptr<Demuxer> open();
  void sayDamagedFrames() const;
  DecodedFrame decodeNext();
  enum class Reached { kFrame, kEnd, kPassed, kUnsure, kRecounted };
  DecodedFrame decodeUpTo(int n, Reached* how);
  DecodedFrame decodeOnTo(int n);
  DecodedFrame seekTo(int n);
  bool reachPacket(const IndexedFrame& key);
  int indexOf(const AVFrame* f) const;
  int placeByTimestamp(const AVFrame* f, int first, int end) const;
  int timedPlaceOf(const AVFrame* f) const;
  bool onlyPassedOver(int at);
  void countInDecoderOrder();
  [[noreturn]] void leaveOutPacketsOfNoPicture(int first, int end, int n);
  int placeOf(const AVFrame* f, std::pair<int, int>* stretch);
  void leaveSegments(std::pair<int, int> stretch);
  // True when the index holds a frame of the packet's timestamp; false
  // where frames are not known by their timestamps.
  bool indexHolds(const AVPacket* pkt) const;
  void checkFrame(const AVFrame* f) const;
  void describe(const AVFrame* first);
  PVideoFrame converted(const AVFrame* f, const VideoInfo& vi, IScriptEnvironment* env);
  PVideoFrame turned(const AVFrame* f, IScriptEnvironment* env);
  // The clip as its frames are decoded, before they are turned upright.
  VideoInfo storedInfo() const;
  void checkLog();
  void dropFramesBefore(const AVFrame* first);
  void dropFramesUnshownBeforeSyncPoint();
  int unshownAtStart();
  bool shownBeforeFirst(const AVFrame* f) const;
  void given(const AVFrame* f, int n);
  void sayConcealedFrames() const;
  // Frame n decoded; by decoding in order from the first frame with
  // `fromStart`, whatever the index allows.
  ReadFrame decoded(int n, IScriptEnvironment* env, bool fromStart = false);
  ReadFrame delivered(DecodedFrame f, IScriptEnvironment* env);
  bool differsFromDigest(int n, const ReadFrame& frame);
  void learnPassedOver(DecodedFrame f, int n);
  void leaveCheck(int n, ReadFrame& frame) const;
  void takeDigests() noexcept;
  void learnDigest(int n, uint64_t digest) noexcept;
  void storeDigests() noexcept;

  std::string path_;
  FfmpegLog log_;  // the opaque of the reader's FFmpeg contexts, which it outlives
  std::unique_ptr<Demuxer> d_;
  VideoInfo vi_;
  bool countKnown_ = false;
  bool forwardOnly_ = false;
  bool intraOnly_ = false;  // every packet decoded alone
  SourceDescription description_;
  int sourceFormat_ = -1;    // of the first frame
  Turn turn_ = Turn::kNone;  // by the stream's rotation
  std::unique_ptr<FormatConversion> conversion_;
  FrameIndex index_;
  // The position of a TS's last packet in the index; INT64_MAX for any
  // other input.
  int64_t indexEnd_ = INT64_MAX;
  DecodedFrame first_;  // decoded at open, given by the first read or next()
  int number_ = 0;      // of the frame the decoder gives next
  bool toldDamage_ = false;
  std::set<int> concealed_;  // frames given out whose damage the decoder concealed
  // The frame the decoder's last seek started at; -1 when it has decoded in
  // order from the first frame since it was opened.
  int seekFrom_ = -1;
  // The counted segment whose frames the decoder gives, and how many of them
  // it has given since it started on it; -1 when in none.
  int counting_ = -1;
  int counted_ = 0;
  // The index was made again during the last read, counting the frames.
  bool recounted_ = false;
  std::unique_ptr<KeptIndex> kept_;  // where the index and its digests are kept
  bool digestsLearnt_ = false;       // since the index was last kept
  // What the checks left on frames find, on the threads that run them.
  struct Checks;
  std::shared_ptr<Checks> checks_;
  bool leaveChecks_ = false;
};

// True when the decoded frame's top field comes first; a progressive frame
// answers as its clip's field order says.
bool topFieldFirst(const AVFrame* f, FieldOrder clipOrder);

// The decoded frame of a clip of `vi` itself, without a copy, where its
// layout allows (8-bit 4:2:0 laid out as host::lendFrame takes it): the frame
// holds f's reference until its last handle goes, and `f` is left empty. A
// frame the decoder still keeps as a reference is read-only, so a filter
// that changes its source works on a copy. Otherwise an empty handle, with
// `f` as it was. Safe to call on any thread.
PVideoFrame shareDecodedFrame(DecodedFrame& f, const VideoInfo& vi);

// Copies a decoded frame of a clip of `vi` into a new frame from env's pool,
// plane by plane. Safe to call on any thread.
PVideoFrame copyDecodedFrame(const AVFrame* f, const VideoInfo& vi, IScriptEnvironment* env);

}  // namespace vantrell::media
