// An index of a video stream: every frame in presentation order, with its
// timestamps, whether decoding can start at it, and where its packet lies.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrell::media {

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
  uint64_t digest = 0;
};

struct FrameIndex {
  int stream = -1;  // the indexed stream's number in the container
  // False when the timestamps cannot tell frames apart (missing, repeated,
  // or out of step with the decoding order): frames are then reached only
  // by decoding in order.
  bool timestampsTrusted = false;
  std::vector<IndexedFrame> frames;  // in presentation order
  // The index is kept in the cache, and so are the digests learnt later.
  bool kept = false;
};

}  // namespace vantrell::media
