// The parts of the backdrop search that the one-frame suggestion and the key
// across frames share: the measured grid, the chroma histogram and its
// colours, percentiles. Internal to the analysis library.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "analysis/key_analysis.h"

namespace vantrell::analysis::detail {

constexpr double kLowPercentile = 0.5;
constexpr double kHighPercentile = 99.5;
constexpr int kBorderWeight = 4;
constexpr int kBorderShare = 8;  // the band is 1/8 of each side
constexpr int kSmoothRadius = 2;
constexpr double kClusterFloor = 0.02;
constexpr int kMaxColours = 12;
constexpr int kMinColourfulness = 24;
constexpr int kMinDarkChroma = 8;
constexpr int kLightPerChroma = 4;
constexpr int kBlackest = 32;
constexpr double kMinDominance = 0.40;
constexpr long long kMinSearchSamples = 1 << 15;

using Histogram = std::array<long long, 256>;
using Table = std::vector<std::uint32_t>;

struct ChannelHistograms {
  Histogram y{}, u{}, v{};
  long long n = 0;
};

// Nearest rank: the smallest value that at least ceil(p/100 * n) samples do
// not exceed.
int percentile(const Histogram& h, long long n, double p);
RegionStats statsOf(const ChannelHistograms& h);
int distance(int a, int b);

// True when a colour (U << 8 | V, median luma) can be a backdrop: far
// enough from grey for its light, or black.
bool backdropColour(int peak, int luma);

// The grid of chroma samples the search measures: every step-th sample of
// every step-th chroma row.
struct Grid {
  int step;
  explicit Grid(const FrameView& f);
};

// In one pass over the grid: its chroma samples by (U, V) in the border band
// (entries 65536 on) and inside it (entries 0 on), and the luma pixels each
// (U, V) covers, two by two, less on the last column and row of an odd-sized
// frame.
void countChroma(const FrameView& frame, const Grid& grid, Table* samples, Table* pixels);

struct Colour {
  int peak;  // u * 256 + v
  long long weight;
};

// The histogram's colours, highest peak first, each the connected set of
// values around its peak that reach a share of it. Returns each value's
// colour (-1: none) and fills in the colours.
std::vector<int> findColours(const Table& hist, std::vector<Colour>* colours);

// A frame's colours over the grid, from the histogram of its samples inside
// and those in the border band counted kBorderWeight times.
struct FrameColours {
  Table pixels;         // as countChroma counts them
  long long total = 0;  // the histogram's weight
  std::vector<Colour> colours;
  std::vector<int> owner;  // each (U, V)'s colour, -1: none
};
FrameColours findFrameColours(const FrameView& frame, const Grid& grid);

// Calls fn(lumaRow, x0, x1, u, v) for each run of the rectangle's pixels that
// share one chroma sample: one or two pixels of one luma row.
template <typename Fn>
void forEachChromaRun(const FrameView& f, Rect r, Fn fn) {
  for (int y = r.y; y < r.y + r.height; ++y) {
    const std::uint8_t* yr = f.y.data + static_cast<std::ptrdiff_t>(y) * f.y.pitch;
    const std::uint8_t* ur = f.u.data + static_cast<std::ptrdiff_t>(y / 2) * f.u.pitch;
    const std::uint8_t* vr = f.v.data + static_cast<std::ptrdiff_t>(y / 2) * f.v.pitch;
    int x = r.x;
    while (x < r.x + r.width) {
      const int end = std::min(r.x + r.width, (x | 1) + 1);
      fn(yr, x, end, ur[x / 2], vr[x / 2]);
      x = end;
    }
  }
}

}  // namespace vantrell::analysis::detail
