// The key for a range of frames: one call that keys the backdrop of every
// sampled frame, chosen from what each frame holds. Pure functions over plane
// views, like the rest of the analysis.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "analysis/key_analysis.h"

namespace vantrell::analysis {

// The frames of first..last to sample: every one of a short range; else the
// first, the last and 16 to 32 between, evenly, enough to follow light that
// drifts over the clip.
constexpr int kFewestSamples = 16, kMostSamples = 32;
std::vector<int> samplePositions(int first, int last);

// What the key across frames keeps of one frame, so that the frame itself
// need not be held: the measured grid's pixels and the frame's colours.
struct FrameSample {
  int frame = 0;  // its number in the clip
  int width = 0, height = 0;
  int step = 1;  // of the grid, as Suggestion::step
  int columns = 0, rows = 0;
  std::vector<std::uint8_t> u, v;  // one a grid cell
  std::vector<std::uint8_t> y;     // four a cell, row by row; the last column or row may use fewer
  std::vector<std::uint8_t> colourOf;  // by U << 8 | V: the index of its colour, or 255
  std::vector<int> peaks;              // of each colour, U << 8 | V
  std::vector<int> lumaOf;             // of each colour, the median luma of its pixels
  int dominant = -1;  // the colour the one-frame suggestion takes for the backdrop; -1: none
};

FrameSample sampleFrame(const FrameView& frame, int number);

// The colours a rectangle of the frame holds: the colour of most of its
// pixels (as U << 8 | V of its peak), and the next one when the rectangle
// holds another colour as well.
struct RectColours {
  int seed;
  double share;  // of the rectangle's pixels
  std::optional<int> second;
  double secondShare = 0;
};

// A share of the rectangle's pixels from which a second colour counts.
constexpr double kSecondColourShare = 0.05;

// `sample` must be of `frame`; r must lie inside it.
RectColours coloursOfRect(const FrameSample& sample, const FrameView& frame, Rect r);

// Every sampled frame's backdrop, away from other colours, must match this
// share under the chosen call: the rest is noise, compression and blur.
constexpr double kCoverShare = 0.995;

// A colour of the backdrop's hue under less or more light counts as its
// shadow or hot spot from this share of its light (above black) to that one;
// darker and brighter are another colour.
constexpr double kShadowLeast = 0.6, kLightMost = 1.3;
// From this share to that one where it falls off smoothly from the
// backdrop, as a vignette or a fold does, not across a sharp edge.
constexpr double kFalloffLeast = 0.1, kFalloffMost = 3;

// The pixels within this many of another colour are left out of the
// backdrop's measure: the two blend there, through the chroma's half
// resolution and the encoder.
constexpr int kEdgeBand = 6;

// Other colours within this many pixels of the backdrop do not bound the
// widening: glow, fur and hair blend into it over that far, and a keyer
// counts them neither subject nor backdrop. A frame whose other colours are
// mostly that near (a small or thin subject) keeps them all.
constexpr int kFringeBand = 16;

// When no call covers every frame, the best one keys at most this share of
// any frame's other colours.
constexpr double kCompromiseAllowance = 0.0005;

struct SampledFrame {
  int frame;
  bool found;               // a backdrop of the colour is in the frame
  double backdropFraction;  // of the measured pixels
  double backdropKeyed;     // of the backdrop's measured pixels away from other colours
  double keyed;             // of the measured pixels
  bool covered;             // backdropKeyed reaches kCoverShare
};

// Sampled frames first..last (numbers in the clip) that one call keys.
struct ClipPart {
  int first, last;
  KeyCall call;
};

struct ClipKey {
  KeyCall call;
  // The smallest tolerances that cover every sampled frame's backdrop, and the
  // largest each could grow to, the other kept, before keying another colour
  // (256: nothing bounds it). The call's are widened from the one toward the
  // other.
  KeyCall cover;
  int lumaRoom = 256, chromaRoom = 256;
  // False when no call covers every sampled frame without keying other
  // colours; `call` then keys the most of the worst frame's backdrop while
  // keying at most kCompromiseAllowance of other colours, its key moved off
  // the backdrop's (`centre`) where that keys more, `frames` says which it
  // covers, and `parts` the runs of sampled frames one call does.
  bool holds = false;
  KeyCall centre;  // the backdrop's own key, the call's tolerances
  std::vector<ClipPart> parts;
  RegionStats stats;  // of every sampled frame's backdrop
  int step = 1;
  std::vector<SampledFrame> frames;  // in the order of the samples
};

// The backdrop is, in each frame, the colour at `seed` (U << 8 | V), or
// without one the colour the frames' own backdrops agree on. Empty when no
// sampled frame holds it.
std::optional<ClipKey> keyAcrossFrames(const std::vector<FrameSample>& samples,
                                       std::optional<int> seed);

// A range of at most this many frames that no one call keys on its samples
// is sampled whole: the compromise ends where the subject's colours begin,
// a frame between two samples can cross that edge where neither does, and a
// range read whole lets the compromise's margin leave a noisy subject's
// scattered tail out.
constexpr int kMostWholeFrames = 120;

// keyAcrossFrames over the range from the first sample's frame to the last's,
// the samples in the order of their frames, `sample` reading any frame n of
// it (empty: none can be read again). When
// no one call holds on the samples and the range is that short, the frames
// they lack are read into `samples`, in order, and the key is found on them
// all; the runs one call covers are still of the frames first sampled.
std::optional<ClipKey> keyAcrossRange(std::vector<FrameSample>* samples, std::optional<int> seed,
                                      const std::function<FrameSample(int)>& sample);

// The key of the backdrop of a rectangle's colour, as --pick and the
// preview's drag both find it: the colour of most of r in `frame`, whose
// sample is `held`, seeds the key across `range`, samples of the range's
// frames in their order, with `held` put among them when none is of its frame
// so that the call covers the frame the rectangle was drawn on, and `sample`
// reading the range's frames as keyAcrossRange does. r must lie inside the
// frame.
struct RectKey {
  RectColours colours;
  std::vector<int> frames;     // sampled, in order (read whole, every one)
  std::optional<ClipKey> key;  // empty: no sampled frame holds the colour
};

RectKey keyForRect(const FrameSample& held, const FrameView& frame, Rect r,
                   std::vector<FrameSample> range,
                   const std::function<FrameSample(int)>& sample = {});

}  // namespace vantrell::analysis
