// An index of a video stream: every frame in presentation order, with its
// timestamps, whether decoding can start at it, and where its packet lies.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrell::media {

// How the end of the file cut the video's last packet short.
enum class CutShort : uint8_t {
  kNo,
  kEnds,       // no frame comes of it: the video ends before it
  kEndsEmpty,  // the decoder makes a frame of none of its data: not given either
  kFrame,      // a frame, given as the decoder makes it of what is there
};

struct IndexedFrame {
  int64_t pts = 0;   // presentation timestamp, in the stream's time base
  int64_t dts = 0;   // decoding timestamp; INT64_MIN when the container gives none
  int64_t pos = -1;  // byte position of the frame's packet; -1 when not known
  // Decoding from this frame's packet reproduces it and every later frame
  // exactly.
  bool seekable = false;
  // The container marks the frame's packet as possibly corrupt.
  bool damaged = false;
  // The XXH3 digest of the frame as the reader gives it, decoded in order
  // from the first frame; known once a reader has so given it.
  bool digested = false;
  // On the frame of a packet cut short (kFrame), or on the last frame where
  // the video ends before such a packet; said as the index is made, and
  // again as it is taken from the cache.
  CutShort cutShort = CutShort::kNo;
  uint64_t digest = 0;
};

// A stretch of a file that decoding reaches on its own, where the file's
// timestamps as a whole cannot tell its frames apart: it starts at a picture
// before which the decoder shows every earlier one (an IDR picture), and its
// packets follow those of the stretch before it.
struct IndexSegment {
  int first = 0;       // its first frame
  int64_t start = -1;  // byte position of its first packet in decoding order
  // Its frames are told apart by their order out of the decoder from its
  // first, the one place decoding starts at in it, and are indexed in
  // decoding order; otherwise by their timestamps, in presentation order.
  bool counted = false;
};

struct FrameIndex {
  int stream = -1;  // the indexed stream's number in the container
  // False when the timestamps cannot tell frames apart (missing, repeated,
  // or out of step with the decoding order): frames are then reached by
  // seeking within `segments`, or without them by decoding in order.
  bool timestampsTrusted = false;
  std::vector<IndexedFrame> frames;  // in presentation order, by segment
  // In file order, the first at frame 0; none when the timestamps are
  // trusted or the file cannot be split.
  std::vector<IndexSegment> segments;
  // The index is kept in the cache, and so are the digests learnt later.
  bool kept = false;
  // The decoder's thread count the digests were taken with: where the file
  // is damaged, the decoder conceals it differently on another count.
  int digestThreads = 0;
};

}  // namespace vantrell::media
