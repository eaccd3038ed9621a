// Turning frames upright by a stream's display matrix: which turn a matrix
// asks for, what is refused, and the turned planes sample by sample against
// the turn's own definition, on odd sizes and pitches wider than a row.
#include "media/input/ffmpeg/upright.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "media/common/media_error.h"

extern "C" {
#include <libavutil/display.h>
}

namespace vantrell::media {
namespace {

TEST(UprightTurn, QuarterAndHalfTurnsAreTurnedAndNearlyNoneIsNone) {
  // av_display_rotation_set takes the degrees clockwise the matrix turns
  // the stored picture by to show it; a file written with rotate=90 holds
  // -90.
  const struct {
    double clockwise;
    Turn turn;
  } cases[] = {
      {0, Turn::kNone},
      {0.4, Turn::kNone},
      {-0.4, Turn::kNone},
      {90, Turn::kClockwise},
      {-90, Turn::kCounterClockwise},
      {270, Turn::kCounterClockwise},
      {180, Turn::kHalf},
      {-180, Turn::kHalf},
      {89.6, Turn::kClockwise},
  };
  for (const auto& c : cases) {
    int32_t m[9];
    av_display_rotation_set(m, c.clockwise);
    EXPECT_EQ(uprightTurn(m, "'x'"), c.turn) << c.clockwise;
  }
  EXPECT_EQ(uprightTurn(nullptr, "'x'"), Turn::kNone);
}

TEST(UprightTurn, OtherAnglesAndMirrorsAreRefusedNamed) {
  const struct {
    double clockwise;
    bool mirrored;
    const char* said;
  } cases[] = {
      {45, false, "'clip.mp4' is rotated by 45 degrees clockwise"},
      {-30, false, "'clip.mp4' is rotated by 330 degrees clockwise"},
      {0, true, "'clip.mp4' is mirrored"},
      {90, true, "'clip.mp4' is mirrored"},
  };
  for (const auto& c : cases) {
    int32_t m[9];
    av_display_rotation_set(m, c.clockwise);
    if (c.mirrored) av_display_matrix_flip(m, 1, 0);
    try {
      uprightTurn(m, "'clip.mp4'");
      ADD_FAILURE() << c.said << ": not refused";
    } catch (const MediaError& e) {
      EXPECT_EQ(std::string(e.what()).find(c.said), 0u) << e.what();
    }
  }
}

// Each path alike, the vectors' against the plain one's sample by sample.
TEST(TurnPlane, EverySampleLandsWhereTheTurnPutsIt) {
  std::mt19937 random(24);
  // Sizes across the tiles' edges, odd ones as 4:2:0 chroma of odd frames.
  const std::pair<int, int> sizes[] = {{1, 1},   {1, 7},   {5, 3},  {16, 16},
                                       {31, 33}, {64, 32}, {97, 65}};
  const Turn turns[] = {Turn::kNone, Turn::kClockwise, Turn::kHalf, Turn::kCounterClockwise};
  for (const TurnPath path : {TurnPath::kPlain, TurnPath::kVectors})
    for (const auto& [sw, sh] : sizes) {
      const ptrdiff_t srcPitch = sw + 13;
      std::vector<uint8_t> src(static_cast<size_t>(srcPitch * sh));
      for (uint8_t& b : src) b = static_cast<uint8_t>(random());
      for (Turn turn : turns) {
        const bool quarter = quarterTurn(turn);
        const int w = quarter ? sh : sw, h = quarter ? sw : sh;
        const ptrdiff_t dstPitch = w + 7;
        std::vector<uint8_t> dst(static_cast<size_t>(dstPitch * h), 0xEE);
        turnPlane(src.data(), srcPitch, dst.data(), dstPitch, w, h, turn, path);
        int wrong = 0, padding = 0;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            int sx = x, sy = y;
            if (turn == Turn::kClockwise) sx = y, sy = sh - 1 - x;
            if (turn == Turn::kCounterClockwise) sx = sw - 1 - y, sy = x;
            if (turn == Turn::kHalf) sx = sw - 1 - x, sy = sh - 1 - y;
            wrong += dst[static_cast<size_t>(y * dstPitch + x)] !=
                     src[static_cast<size_t>(sy * srcPitch + sx)];
          }
          for (ptrdiff_t x = w; x < dstPitch; ++x) {
            padding += dst[static_cast<size_t>(y * dstPitch + x)] != 0xEE;
          }
        }
        const char* by = path == TurnPath::kPlain ? " sample by sample" : " by vectors";
        EXPECT_EQ(wrong, 0) << sw << "x" << sh << " turned " << turnName(turn) << by;
        EXPECT_EQ(padding, 0) << sw << "x" << sh << " turned " << turnName(turn) << by;
      }
    }
}

}  // namespace
}  // namespace vantrell::media
