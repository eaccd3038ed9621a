// Frames in decoding order put in presentation order, and when their
// timestamps cannot be trusted to do it.
#include "media/input/ffmpeg/presentation_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace vantrell::media {
namespace {

TEST(PresentationOrder, SortsByTimestampWhereTheTimestampsCanBeTrusted) {
  const struct {
    const char* name;
    std::vector<int64_t> pts;  // in decoding order
    std::vector<bool> resets;  // of each frame; none when empty
    bool trusted;
    std::vector<int64_t> sorted;
  } cases[] = {
      {"B-frames", {0, 3, 1, 2, 6, 4, 5}, {}, true, {0, 1, 2, 3, 4, 5, 6}},
      {"B-frames with IDRs",
       {0, 3, 1, 2, 4, 7, 5, 6},
       {1, 0, 0, 0, 1, 0, 0, 0},
       true,
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"a repeated timestamp", {0, 1, 1, 2}, {}, false, {}},
      {"a timestamp missing", {0, AV_NOPTS_VALUE, 2}, {}, false, {}},
      // A join whose first part's last frames are shown after the second's
      // first by their timestamps, while the decoder shows the first part
      // before the second's IDR.
      {"a join that overlaps in time", {0, 1, 2, 6, 3, 4, 5}, {1, 0, 0, 0, 1, 0, 0}, false, {}},
      {"the same frames without an IDR there",
       {0, 1, 2, 6, 3, 4, 5},
       {1, 0, 0, 0, 0, 0, 0},
       true,
       {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IndexedFrame> frames;
    for (int64_t pts : c.pts) {
      IndexedFrame f;
      f.pts = pts;
      frames.push_back(f);
    }
    const std::vector<IndexedFrame> before = frames;
    EXPECT_EQ(intoPresentationOrder(frames, c.resets), c.trusted);
    std::vector<int64_t> got;
    for (const IndexedFrame& f : frames) got.push_back(f.pts);
    if (c.trusted) {
      EXPECT_EQ(got, c.sorted);
    } else {
      EXPECT_EQ(got, c.pts) << "frames left in decoding order";
    }
  }
}

// Frames further than the decoder ever reorders from their decoding place
// betray a jump of the timestamps.
TEST(PresentationOrder, AJumpFarBackIsNotTrusted) {
  std::vector<IndexedFrame> frames(200);
  for (size_t i = 0; i < frames.size(); ++i) frames[i].pts = static_cast<int64_t>(i);
  frames[150].pts = -1;
  EXPECT_FALSE(intoPresentationOrder(frames, {}));
}

}  // namespace
}  // namespace vantrell::media
