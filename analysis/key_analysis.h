// What the program measures of a frame to find a key: statistics of a
// backdrop region, the key and tolerances that match it, a suggestion of the
// backdrop found by itself, and an RGB colour for the snap's RGB form.
// Pure functions over plane views: they read frames, never change them, and
// know no program option.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "filters/kernels/kernels.h"

namespace vantrell::analysis {

// The kernels' plane view, read only. 8-bit 4:2:0: chroma planes
// (width+1)/2 by (height+1)/2.
using PlaneView = kernels::PlaneView<const std::uint8_t>;
using FrameView = kernels::ConstFrame;

// In luma pixels.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct ChannelStats {
  int min, p1, median, p99, max;
};

// Y over the luma pixels; U and V over the same pixels, each pixel counting
// its own chroma sample, so a chroma sample counts once per luma pixel.
struct RegionStats {
  ChannelStats y, u, v;
  long long pixels;
};

struct KeyCall {
  int y, u, v, lumaTolerance, chromaTolerance;
};

// exact: `rgb` converts to the key exactly.
struct RgbKey {
  std::uint32_t rgb;
  bool exact;
};

// True when r lies inside the frame and is not empty.
bool rectInside(const FrameView& frame, Rect r);

// r must lie inside the frame.
RegionStats regionStats(const FrameView& frame, Rect r);

// The share of pixels that must match under a suggested call.
constexpr double kMatchShare = 0.99;

// Key and smallest tolerances such that >= 99% of the rectangle's pixels
// match under the strict test |d| < tol on Y, U and V (each pixel against its
// own chroma sample). r must lie inside the frame.
KeyCall keyForRegion(const FrameView& frame, Rect r);

struct RegionKey {
  KeyCall call;
  RegionStats stats;
};

// keyForRegion and regionStats of one rectangle, its pixels counted once.
RegionKey measureRegion(const FrameView& frame, Rect r);

struct Suggestion {
  KeyCall call;
  RegionStats stats;        // of the backdrop's measured pixels
  int step;                 // 1: every pixel measured; n: the pixels of every nth
                            // chroma sample of every nth chroma row
  double backdropFraction;  // of the measured pixels, found to be backdrop
  double backdropKeyed;     // at least this share of the backdrop's measured pixels away
                            // from other colours matches `call`
  double keyedFraction;     // of the frame's pixels, under `call`
};

// The backdrop found by itself: the dominant colour of the frame, weighted
// toward its border, keyed as the key across frames keys one frame. Empty
// when the frame has no dominant backdrop.
std::optional<Suggestion> suggestKey(const FrameView& frame);

// Fraction of the frame's pixels the mask call keys.
double keyedFraction(const FrameView& frame, const KeyCall& call);

// The plug-in's own conversion of a packed 0xRRGGBB colour to its key bytes.
using RgbConverter = std::function<std::array<int, 3>(std::uint32_t)>;

// RGB colour that `convert` maps to (y, u, v), searched near the BT.601
// full-range inverse; the nearest when none is exact.
RgbKey rgbForKey(int y, int u, int v, const RgbConverter& convert);

// The call's text, as the plug-in's functions take it, e.g.
// "Vantrell(150, 44, 21, 12, 8)"; "Osmerin"; RGBOsmerin with "$RRGGBB".
std::string maskCallText(const KeyCall& call);
std::string snapCallText(const KeyCall& call);
std::string rgbSnapCallText(const RgbKey& rgb, const KeyCall& call);

}  // namespace vantrell::analysis
