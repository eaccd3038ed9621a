/*
 * Cuts a stream's frames at its reset points, orders each stretch by timestamp where that works,
 * and otherwise keeps decoding order and marks the stretch counted. The stretches are appended in
 * stream order, so segment starts rise in both frame number and byte position. The two lookups at
 * the end rely on that.
 */
#include "media/input/ffmpeg/index_segments.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "media/input/ffmpeg/presentation_order.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace vantrell::media {

namespace {

struct Stretch {
  std::vector<IndexedFrame> frames;
  bool counted = false;
  int64_t earliest = INT64_MAX;  // timestamps of a stretch not counted
  int64_t latest = INT64_MIN;
};

// The frames from one reset to the next, in presentation order where their
// timestamps allow; else in decoding order, decoding starting at the first
// alone.
Stretch stretchOf(std::vector<IndexedFrame> frames, const std::vector<bool>& resets,
                  bool byTimestamps) {
  Stretch s;
  // Kept because a failed reordering may already have moved entries of `frames`.
  const std::vector<IndexedFrame> decoding = frames;
  if (byTimestamps && intoPresentationOrder(frames, resets)) {
    s.frames = std::move(frames);
    s.earliest = s.frames.front().pts;
    s.latest = s.frames.back().pts;
    return s;
  }
  s.frames = decoding;
  s.counted = true;
  for (size_t i = 0; i < s.frames.size(); ++i) s.frames[i].seekable = i == 0;
  return s;
}

}  // namespace

bool intoSegments(std::vector<IndexedFrame>& frames, const std::vector<bool>& resets,
                  bool byTimestamps, std::vector<IndexSegment>* segments) {
  if (frames.empty() || resets.size() != frames.size() || !resets[0]) return false;
  // Strictly rising positions let segmentAt search the segments by their start.
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].pos < 0 || (i > 0 && frames[i].pos <= frames[i - 1].pos)) return false;
  }
  std::vector<IndexedFrame> out;
  out.reserve(frames.size());
  std::vector<IndexSegment> made;
  int64_t latest = INT64_MIN;  // of the last segment, when it is not counted
  for (size_t from = 0; from < frames.size();) {
    size_t to = from + 1;
    while (to < frames.size() && !resets[to]) ++to;
    Stretch s = stretchOf({frames.begin() + from, frames.begin() + to},
                          {resets.begin() + from, resets.begin() + to}, byTimestamps);
    // Stretches with timestamps 0 to 40 and 50 to 90 share one segment; a next one from 90 or
    // lower opens another, since a timestamp would repeat or go back. `latest` is stale after a
    // counted stretch, hence the check of the last segment.
    const bool joins = !s.counted && !made.empty() && !made.back().counted && latest < s.earliest;
    if (!joins) {
      // The position comes from `frames`, still in decoding order: the first frame shown may lie
      // later in the file.
      made.push_back({static_cast<int>(out.size()), frames[from].pos, s.counted});
    }
    if (!s.counted) latest = s.latest;
    out.insert(out.end(), s.frames.begin(), s.frames.end());
    from = to;
  }
  frames = std::move(out);
  *segments = std::move(made);
  return true;
}

int segmentAt(const std::vector<IndexSegment>& segments, int64_t pos) {
  if (pos < 0) return -1;
  // With starts 100 and 500, position 499 gives segment 0, 500 gives 1 and 99 gives -1.
  const auto after = std::upper_bound(segments.begin(), segments.end(), pos,
                                      [](int64_t p, const IndexSegment& s) { return p < s.start; });
  return after == segments.begin() ? -1 : static_cast<int>(after - segments.begin()) - 1;
}

int segmentEnd(const FrameIndex& index, size_t s) {
  return s + 1 < index.segments.size() ? index.segments[s + 1].first
                                       : static_cast<int>(index.frames.size());
}

}  // namespace vantrell::media
