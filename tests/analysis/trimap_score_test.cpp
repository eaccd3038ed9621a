#include "bench/key_quality/trimap_score.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace vantrell::bench {
namespace {

// A 4x2 frame: the left chroma sample's pixels are the key's colour, the
// right one's chroma is off; luma per pixel. The trimap marks two pixels of
// each sort and leaves the band out.
TEST(TrimapScore, CountsEachSureRegionUnderTheMasksOwnTest) {
  const int w = 4, h = 2;
  // Y (4x2), then U and V (2x1).
  std::vector<std::uint8_t> frame = {100, 130, 100, 100, 100, 69, 100, 100, 80, 80, 60, 90};
  const std::vector<std::uint8_t> trimap = {0, 0, 255, 255, 128, 0, 255, 20};
  const KeyCall call{100, 80, 60, 30, 10};
  const FrameCounts c = countCall(frame, w, h, trimap, call);
  // Backdrop: (0,0) keyed, (1,0) at |d| = 30 not, (1,1) at 31 not, (3,1) off in V.
  EXPECT_EQ(c.backdrop, 4);
  EXPECT_EQ(c.backdropKeyed, 1);
  EXPECT_EQ(c.subject, 3);
  EXPECT_EQ(c.subjectKeyed, 0);
  frame[11] = 62;  // the right chroma sample now within the tolerance
  const FrameCounts d = countCall(frame, w, h, trimap, call);
  EXPECT_EQ(d.backdropKeyed, 2);
  EXPECT_EQ(d.subjectKeyed, 3);
  const FrameCounts a = countAlpha({0, 127, 128, 0, 0, 0, 255, 200}, w, h, trimap);
  EXPECT_EQ((std::vector<long long>{a.backdrop, a.backdropKeyed, a.subject, a.subjectKeyed}),
            (std::vector<long long>{4, 3, 3, 1}));
}

// The worst frame among those with sure backdrop; the subject over all.
TEST(TrimapScore, ClipScoreIsTheWorstFrameAndTheWholeSubject) {
  ClipScore s;
  s.add(0, FrameCounts{100, 99, 10, 0});
  s.add(1, FrameCounts{0, 0, 30, 2});
  s.add(2, FrameCounts{50, 40, 60, 0});
  s.add(3, FrameCounts{10, 10, 0, 0});
  EXPECT_EQ(s.worstFrame, 2);
  EXPECT_DOUBLE_EQ(s.worstBackdrop, 0.8);
  EXPECT_DOUBLE_EQ(s.subjectShare(), 2.0 / 100);
  EXPECT_EQ(s.frames, 3);
}

TEST(TrimapScore, ReadsFourTwoZeroAndMonoStreamsAndRefusesOthers) {
  testing::ScratchDir scratch;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    const std::string path = scratch.path(name);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  };
  std::vector<std::uint8_t> planes;
  Y4mStream colour(
      write("c.y4m", "YUV4MPEG2 W3 H3 F25:1 C420jpeg\nFRAME\n" + std::string(9 + 2 * 4, 'a')));
  EXPECT_FALSE(colour.mono());
  ASSERT_TRUE(colour.next(&planes));
  EXPECT_EQ(planes.size(), 17u);
  EXPECT_FALSE(colour.next(&planes));
  Y4mStream mono(write("m.y4m", "YUV4MPEG2 W3 H2 Cmono\nFRAME\nabcdefFRAME\nabc"));
  EXPECT_TRUE(mono.mono());
  ASSERT_TRUE(mono.next(&planes));
  EXPECT_EQ(planes, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_THROW(mono.next(&planes), std::runtime_error);
  EXPECT_THROW(Y4mStream(write("p.y4m", "YUV4MPEG2 W3 H2 C422\n")), std::runtime_error);
  EXPECT_THROW(Y4mStream(write("n.y4m", "P5 3 2 255\n")), std::runtime_error);
}

}  // namespace
}  // namespace vantrell::bench
