// An index split where its timestamps jump, repeat or are missing.
#include "media/input/ffmpeg/index_segments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace vantrell::media {
namespace {

constexpr int64_t kNone = AV_NOPTS_VALUE;

// The parts of an IndexSegment a case checks: the index of its first frame, that frame's byte
// position and the counted flag.
struct Expected {
  int first;
  int64_t start;
  // True in the cases where a segment's timestamps are missing or repeated, or where byTimestamps
  // is false.
  bool counted;
};

// In the first case the reset at frame 8 opens a segment because its 0 falls below the 7 already
// passed, whereas the reset at frame 4 carries on from 3 and opens none. In the third, the
// repeated 3 sets frames 3 to 5 apart, and the reset at frame 9 stays inside the segment from
// frame 6.
TEST(IndexSegments, SplitsWhereTimestampsJumpRepeatOrAreMissing) {
  const struct {
    const char* name;
    std::vector<int64_t> pts;  // in decoding order; packets 100 bytes apart
    std::vector<bool> resets;
    std::vector<Expected> segments;
    std::vector<int64_t> sorted;  // the frames' timestamps after
    std::vector<int> seekable;    // frames decoding starts at, after
    // False in the last case alone: its timestamps ascend without a fault, yet both resets must
    // open counted segments.
    bool byTimestamps = true;
  } cases[] = {
      {"two recordings joined, the second's timestamps starting again",
       {0, 3, 1, 2, 4, 7, 5, 6, 0, 3, 1, 2},
       {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
       {{0, 0, false}, {8, 800, false}},
       {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3},
       {0, 4, 8}},
      {"no timestamps",
       {kNone, kNone, kNone, kNone, kNone, kNone},
       {1, 0, 0, 1, 0, 0},
       {{0, 0, true}, {3, 300, true}},
       {kNone, kNone, kNone, kNone, kNone, kNone},
       {0, 3}},
      {"a timestamp repeated between two resets",
       {0, 2, 1, 3, 3, 4, 5, 7, 6, 8, 9},
       {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0},
       {{0, 0, false}, {3, 300, true}, {6, 600, false}},
       {0, 1, 2, 3, 3, 4, 5, 6, 7, 8, 9},
       {0, 3, 6, 9}},
      {"timestamps known not to follow the decoder's order",
       {0, 1, 2, 3, 4, 5},
       {1, 0, 0, 1, 0, 0},
       {{0, 0, true}, {3, 300, true}},
       {0, 1, 2, 3, 4, 5},
       {0, 3},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IndexedFrame> frames;
    for (size_t i = 0; i < c.pts.size(); ++i) {
      IndexedFrame f;
      f.pts = c.pts[i];
      // A segment starts at its first frame's position, so one that begins at frame 8 must start
      // at 800.
      f.pos = 100 * static_cast<int64_t>(i);
      f.seekable = c.resets[i];
      frames.push_back(f);
    }
    std::vector<IndexSegment> segments;
    ASSERT_TRUE(intoSegments(frames, c.resets, c.byTimestamps, &segments));
    // An assertion, because the loop below indexes both lists with the same s.
    ASSERT_EQ(segments.size(), c.segments.size());
    for (size_t s = 0; s < segments.size(); ++s) {
      EXPECT_EQ(segments[s].first, c.segments[s].first) << "segment " << s;
      EXPECT_EQ(segments[s].start, c.segments[s].start) << "segment " << s;
      EXPECT_EQ(segments[s].counted, c.segments[s].counted) << "segment " << s;
    }
    std::vector<int64_t> pts;
    std::vector<int> seekable;
    for (size_t i = 0; i < frames.size(); ++i) {
      pts.push_back(frames[i].pts);
      if (frames[i].seekable) seekable.push_back(static_cast<int>(i));
    }
    // The frames are reordered in place, within a segment but not across segments: 0, 3, 1, 2
    // becomes 0, 1, 2, 3, yet the second recording's 0 still follows the first one's 7.
    EXPECT_EQ(pts, c.sorted);
    EXPECT_EQ(seekable, c.seekable);
  }
}

TEST(IndexSegments, NoSplitWhereSegmentsCouldNotBeFound) {
  const struct {
    const char* name;
    std::vector<int64_t> pos;
    std::vector<bool> resets;
  } cases[] = {
      // Pictures before the first reset may lean on pictures never sent.
      {"no reset at the start", {0, 100, 200, 300}, {0, 0, 1, 0}},
      {"a packet's position not known", {0, 100, -1, 300}, {1, 0, 1, 0}},
      {"positions that go back", {0, 100, 50, 300}, {1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IndexedFrame> frames;
    for (size_t i = 0; i < c.pos.size(); ++i) {
      IndexedFrame f;
      // Missing timestamps do not prevent a split, as the test above shows, so a refusal here
      // comes from the resets or the positions.
      f.pts = kNone;
      f.pos = c.pos[i];
      frames.push_back(f);
    }
    // Kept for comparison: a refused split must leave the frames in their old order and the output
    // empty.
    const std::vector<IndexedFrame> before = frames;
    std::vector<IndexSegment> segments;
    EXPECT_FALSE(intoSegments(frames, c.resets, true, &segments));
    EXPECT_TRUE(segments.empty());
    ASSERT_EQ(frames.size(), before.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].pos, before[i].pos);
  }
}

TEST(IndexSegments, APacketBelongsToTheLastSegmentStartingAtOrBeforeIt) {
  // The first start is 188 and not 0, so position 0 belongs to no segment and gives -1, as does
  // position -1. 4999 and 5000 lie on either side of a boundary, and 1 << 30 lies past the last
  // start and stays in segment 2.
  const std::vector<IndexSegment> segments = {{0, 188, false}, {10, 5000, true}, {30, 9000, false}};
  const struct {
    int64_t pos;
    int segment;
  } cases[] = {{-1, -1},  {0, -1},   {188, 0},  {4999, 0},
               {5000, 1}, {8999, 1}, {9000, 2}, {1 << 30, 2}};
  for (const auto& c : cases) EXPECT_EQ(segmentAt(segments, c.pos), c.segment) << c.pos;
}

}  // namespace
}  // namespace vantrell::media
