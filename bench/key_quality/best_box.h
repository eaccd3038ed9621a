// What one mask call can do at best against a clip's trimap, and two chained
// calls (a snap, then the mask) for beside it: every box searched.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "bench/key_quality/trimap_score.h"

namespace vantrell::bench {

// Pixel values, Y << 16 | U << 8 | V, each with its count, in order.
using Values = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A clip's sure backdrop (a frame each, of those that hold any) and sure
// subject (over the whole clip), as the search reads them.
struct BoxClip {
  std::vector<Values> backdrop;
  std::vector<long long> backdropPixels;
  Values subject;
  long long subjectPixels = 0, allBackdrop = 0;
  // A 4:2:0 frame's planes, as Y4mStream gives them, and its trimap.
  void add(const std::vector<std::uint8_t>& frame, int width, int height,
           const std::vector<std::uint8_t>& trimap);
};

// A call, the worst frame's share of sure backdrop it keys and its share of
// the sure subject; worstBackdrop -1: none found.
struct BoxFound {
  KeyCall call{};
  double worstBackdrop = -1, subject = 0;
};

// For each share, the call that keys at most that share of the sure subject
// and the most of the worst frame's sure backdrop, then of all frames'.
std::vector<BoxFound> bestBoxes(const BoxClip& clip, const std::vector<double>& shares);

// Osmerin(snap...).Vantrell(mask...) with the snap's key inside the mask's
// box keys the mask's box and what the snap's does (its block vote aside):
// the best such pair found by turns, the mask's box first at a part of the
// share and the snap's in what is left, then the mask's again beside it.
// The figures are those of the two boxes together.
struct ChainFound {
  KeyCall snap{}, mask{};
  double worstBackdrop = -1, subject = 0;
};
ChainFound bestChain(const BoxClip& clip, double share);

}  // namespace vantrell::bench
