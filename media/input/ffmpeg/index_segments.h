// A video's index split where its timestamps jump or repeat, or where there
// are none, so that one such stretch does not leave the whole file to be
// decoded in order.
#pragma once

#include <cstddef>
#include <vector>

#include "media/input/ffmpeg/frame_index.h"

namespace vantrell::media {

// Splits frames taken in decoding order into segments (see IndexSegment) at
// the frames `resets` marks (as intoPresentationOrder takes them): the
// frames between two such points whose timestamps tell them apart are put
// in presentation order, and joined to the segment before while their
// timestamps go on rising; the others keep their decoding order and are
// counted; all are counted where not `byTimestamps` (timestamps known not
// to follow the decoder's order). False, leaving `frames` as they were, where
// the stream does not start at such a point or its packets' positions are
// not known and rising.
bool intoSegments(std::vector<IndexedFrame>& frames, const std::vector<bool>& resets,
                  bool byTimestamps, std::vector<IndexSegment>* segments);

// The segment whose packets include the one at byte position `pos`; -1 for
// none.
int segmentAt(const std::vector<IndexSegment>& segments, int64_t pos);

// The frame after the last of segment `s` of `index`.
int segmentEnd(const FrameIndex& index, size_t s);

}  // namespace vantrell::media
