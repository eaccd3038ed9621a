#include "media/input/ffmpeg/presentation_order.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vantrell::media {

namespace {

// Frames whose presentation place lies further than this from their
// decoding place betray timestamps out of step with the stream (a jump, a
// reset); no encoder reorders so far.
constexpr size_t kMaxReorder = 64;

}  // namespace

int64_t presentationTime(int64_t pts, int64_t dts, const AVCodecParameters* par) {
  return pts != AV_NOPTS_VALUE ? pts : par->video_delay == 0 ? dts : AV_NOPTS_VALUE;
}

bool intoPresentationOrder(std::vector<IndexedFrame>& frames, const std::vector<bool>& resets) {
  for (const IndexedFrame& f : frames) {
    if (f.pts == AV_NOPTS_VALUE) return false;
  }
  // The latest timestamp before each reset must come before every one from
  // it on.
  std::vector<int64_t> earliestFrom(frames.size() + 1, INT64_MAX);
  for (size_t i = frames.size(); i-- > 0;) {
    earliestFrom[i] = std::min(earliestFrom[i + 1], frames[i].pts);
  }
  int64_t latest = INT64_MIN;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0 && i < resets.size() && resets[i] && latest >= earliestFrom[i]) return false;
    latest = std::max(latest, frames[i].pts);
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

}  // namespace vantrell::media
