// Clips whose stream carries a rotation (as phones record) are turned
// upright as they are read, as ffmpeg turns them: a quarter turn either way
// or a half turn, every plane alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrell::media {

enum class Turn { kNone, kClockwise, kHalf, kCounterClockwise };

// How frames of a stream with this display matrix (AV_PKT_DATA_DISPLAYMATRIX,
// null where it has none) are turned upright. Throws MediaError naming `name`
// for a rotation ffmpeg gives at an angle other than a quarter turn's, or a
// mirrored one, which the reader does not give as ffmpeg does.
Turn uprightTurn(const int32_t* displayMatrix, const std::string& name);

// The turn in degrees, clockwise.
int degreesOf(Turn turn);
// As a person says it: "a quarter turn clockwise".
const char* turnName(Turn turn);

// True when the turn swaps width and height.
inline bool quarterTurn(Turn turn) {
  return turn == Turn::kClockwise || turn == Turn::kCounterClockwise;
}

// How a plane is turned: sample by sample, or by the CPU's vectors where
// the build has them (SSE2), whole blocks at a time.
enum class TurnPath { kPlain, kVectors };

// Turns one plane: `width` and `height` are the turned plane's, which the
// source holds in `height` rows of `width` bytes for a half turn, and in
// `width` rows of `height` bytes for a quarter turn. Both paths give the
// same bytes.
void turnPlane(const uint8_t* src, ptrdiff_t srcPitch, uint8_t* dst, ptrdiff_t dstPitch, int width,
               int height, Turn turn, TurnPath path = TurnPath::kVectors);

}  // namespace vantrell::media
