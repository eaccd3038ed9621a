#include "analysis/clip_key.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "analysis/colour_search.h"

namespace vantrell::analysis {

using namespace detail;

// The choices, and why.
//
// Each sampled frame is measured on the one-frame suggestion's grid and chroma
// histogram. In each, the backdrop is the colour the frames agree on (the
// middle of their own backdrops' peaks) or the picked rectangle's, with its
// shoulders (colours within 20 whose peak touches it in the histogram, its own
// hill's thin edge cut off by the floor) and its shadows and hot spots: colours
// of its hue whose chroma and light above black are scaled alike, by
// kShadowLeast to kLightMost. A colour of that hue whose light does not follow
// its chroma (a greenish costume) or falls further (dark text over the screen
// at half its light) is another colour. So is a cell of those colours whose
// luma lies outside those bounds, or whose chroma strays from the backdrop's
// under its light by more than 28 or half the backdrop's own distance from
// grey, whichever is more: a chroma histogram cannot tell a black backdrop from
// white text on it, nor a lime one from the skin its blends run on into.
//
// Then the backdrop grows into its falloff: from its cells in at least 3/4 of
// its light, from cell to cell beside it while each is the backdrop's colour
// under kFalloffLeast to kFalloffMost of its light (within 14 in chroma, or a
// quarter of its distance from grey) and its luma within a smooth step (6, and
// 2 more per grid step) of the last. A vignette or a fold changes a little from
// cell to cell; the edge of dark text or a cast shadow is a sharp step. Groups
// of fewer than four other cells are noise, left out; so is chroma of no
// colour, where the histogram is thin, a blend or a gradient; and so are cells
// within kEdgeBand of the other kind.
//
// The key sits, in each channel, at the middle of the lowest and highest values
// the backdrop takes over all the frames, each frame's 0.5th and 99.5th
// percentiles: its centre, with the light drifting over the clip covered on
// both sides and the odd pixel of noise or compression left out.
//
// The tolerances first cover: the smallest box (as for one frame) under which
// at least 99.5% of every sampled frame's backdrop matches and no other colour
// does. Then they widen, each halfway from that box toward the nearest other
// colour (the last distance keyed halfway between the box's last and the
// colour's nearest), the other tolerance kept, and to at most twice the box or
// 6 wider, whichever is more (a clean black backdrop's box is a few values
// wide, and the encoder's ringing beside a bright edge moves its chroma by
// as many): the margin holds the frames between the samples and the noise
// the samples did not show, and the half left holds the subject's own noise.
// Where no other colour lies at any luma of the box's chroma, the luma widens
// further, 6 past the backdrop's farthest pixel and its hot spots': the tail
// the cover left out is then the backdrop's own hot spots and deep shadows,
// and nothing of the subject is near. A hot spot here is a cell of the
// backdrop's colour and hue brighter than kLightMost, up to kFalloffMost, in
// the fringe (a lit patch of cloth at half again its light, too sharp for
// the falloff); the chroma widens to its richer colour too, within the
// halfway. A colour counts as
// reached once the box keys more than 0.02% of a frame's pixels of it, and
// more than one cell of the grid: so few are stray blends the band left in,
// and a lone cell of a thin subject (strings) is one pixel in its 0.02%.
//
// When no box both covers every frame and keys no other colour, the call is the
// box that keys at most 0.05% of any frame's other colours, and at most 0.1%
// grown by 4 in luma and 3 in chroma, and the most of the worst frame's
// backdrop, then of all of them; and the sampled frames are split, first to
// last, into the longest runs one call covers. The samples are a few of the
// frames and their other colours are measured 6 pixels in from the edges:
// a box that ends where the subject's colours crowd keys several times the
// samples' share in a frame between them, and more nearer the edges, so it
// keeps the margin. A short range is then sampled whole (see
// keyAcrossRange), and over a range of every frame the margin counts only
// the subject's regions: a cell of other colours at the farther of its own
// chroma distance and its nearest neighbour's, across or down. No frame lies
// between samples there; what the margin still holds is a region of one
// colour (a patch, a blend along an edge) that the measure half left out and
// the encoder shifts as one, while a noisy subject's scattered tail beside
// the box, measured in every frame, is no risk, and keeping off it cost a
// dark, noisy cloth its corners. Its centre may move off the backdrop's, away
// from the subject: the backdrop's far colours (a dark falloff toward grey)
// and the subject need not lie on opposite sides of it; over a range read
// whole it is searched on the frames any range of its length samples, then
// refined on every frame.
namespace {

constexpr int kNoColour = 255;
constexpr double kCoverLow = 100 * (1 - kCoverShare);
constexpr double kCoverHigh = 100 - kCoverLow;
constexpr double kOtherAllowance = 0.0002;
constexpr long long kStrayPixels = 4;  // one cell's
constexpr int kSeedReach = 32;
constexpr int kShoulderReach = 20;
constexpr int kMaxWidening = 2, kLeastWidening = 6;
constexpr double kAlikeAngle = 15 * 3.14159265358979 / 180;
constexpr double kAlikeSlack = 0.25;  // between the chroma's and the light's scale
constexpr int kBlack = 16;
constexpr int kLumaSlack = 4;  // noise about the luma bounds
constexpr double kSmoothStep = 6, kSmoothStepPerCell = 2;
constexpr double kMemberSlack = 0.5;
constexpr int kHueSlack = 28, kFalloffSlack = 14;
constexpr double kSeedLight = 0.75;
constexpr size_t kLeastOther = 4;
constexpr int kCentreStep = 16;
constexpr int kGuardLuma = 4, kGuardChroma = 3;

int chromaDistance(int a, int b) {
  return std::max(distance(a >> 8, b >> 8), distance(a & 255, b & 255));
}

// The chroma distance of the sample's cell i from the key's (ku, kv).
int chromaDistance(const FrameSample& s, size_t i, int ku, int kv) {
  return std::max(distance(s.u[i], ku), distance(s.v[i], kv));
}

// The sample's colour that is the backdrop of colour `at`: the one holding
// `at`, else the one whose peak is nearest to it, within reach.
int colourAt(const FrameSample& s, int at) {
  if (s.colourOf[at] != kNoColour) return s.colourOf[at];
  int best = -1, bestDistance = kSeedReach + 1;
  for (int c = 0; c < static_cast<int>(s.peaks.size()); ++c) {
    const int d = chromaDistance(s.peaks[c], at);
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

// The colours that are the backdrop's colour `c` and its shoulders: a
// colour whose peak touches the backdrop's values in the histogram is the
// thin edge of the backdrop's own hill (its darkest corners, a shadow), cut
// off by the floor, not a colour of its own, which stands apart as its own
// hill. Touching one shoulder counts as touching.
std::vector<bool> shouldersOf(const FrameSample& s, int c) {
  std::vector<bool> in(s.peaks.size(), false);
  in[c] = true;
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t other = 0; other < s.peaks.size(); ++other) {
      if (in[other] || chromaDistance(s.peaks[other], s.peaks[c]) > kShoulderReach) continue;
      const int pu = s.peaks[other] >> 8, pv = s.peaks[other] & 255;
      for (int du = -1; du <= 1 && !in[other]; ++du) {
        for (int dv = -1; dv <= 1 && !in[other]; ++dv) {
          const int u = pu + du, v = pv + dv;
          if (u < 0 || u > 255 || v < 0 || v > 255) continue;
          const int owner = s.colourOf[u << 8 | v];
          if (owner != kNoColour && in[owner]) in[other] = grew = true;
        }
      }
    }
  }
  return in;
}

// True when colour `c` (chroma, median luma) is the backdrop's `b` under
// kShadowLeast to kLightMost of its light: the same hue, its distance from
// grey and its light above black scaled alike.
bool litAlike(int c, int lc, int b, int lb) {
  const double cu = (c >> 8) - 128.0, cv = (c & 255) - 128.0;
  const double bu = (b >> 8) - 128.0, bv = (b & 255) - 128.0;
  const double cn = std::hypot(cu, cv), bn = std::hypot(bu, bv);
  if (bn < 1 || cn < 1 || lb - kBlack < 4) return false;
  const double chroma = cn / bn, light = double(lc - kBlack) / (lb - kBlack);
  if (light < kShadowLeast || light > kLightMost || std::abs(chroma - light) > kAlikeSlack) {
    return false;
  }
  return (cu * bu + cv * bv) / (cn * bn) >= std::cos(kAlikeAngle);
}

// The distance of chroma (u, v) from the backdrop's `b` under `light` times
// its light: from the nearest point between b scaled by the light and b
// itself, for a camera's falloff scales chroma with luma and a vignette put
// on afterwards may darken luma alone.
double hueDistance(int u, int v, double light, int b) {
  const double bu = (b >> 8) - 128.0, bv = (b & 255) - 128.0;
  const double norm = bu * bu + bv * bv;
  double t = norm > 0 ? ((u - 128) * bu + (v - 128) * bv) / norm : 1;
  t = std::clamp(t, std::min(light, 1.0), std::max(light, 1.0));
  return std::hypot(u - 128 - t * bu, v - 128 - t * bv);
}

// True unless a cell's chroma lies farther from the backdrop's under the
// cell's light than half the backdrop's own distance from grey: a backdrop's
// colour in the histogram can run on into a subject's through the blends at
// their edges.
bool nearBackdropHue(int u, int v, double y, int b, int lb) {
  const double bn = std::hypot((b >> 8) - 128.0, (b & 255) - 128.0);
  const double light = lb - kBlack < 4 ? 1 : std::max(0.0, (y - kBlack) / (lb - kBlack));
  return hueDistance(u, v, light, b) <= std::max<double>(kHueSlack, kMemberSlack * bn);
}

// True when a cell (chroma, mean luma) is the backdrop's colour `b` of light
// `lb` under kFalloffLeast to kFalloffMost of that light.
bool cellLitAlike(int u, int v, double y, int b, int lb) {
  if (lb - kBlack < 4) return false;
  const double light = (y - kBlack) / (lb - kBlack);
  if (light < kFalloffLeast || light > kFalloffMost) return false;
  const double bn = std::hypot((b >> 8) - 128.0, (b & 255) - 128.0);
  return hueDistance(u, v, light, b) <= std::max<double>(kFalloffSlack, kAlikeSlack * bn);
}

// The backdrop grown into its falloff: from each backdrop cell in at least
// kSeedLight of its light to the cells beside it lit alike (see
// cellLitAlike) whose luma is within a smooth step of its own, and on from
// them. A vignette or a fold falls off a little from cell to cell; the edge
// of a shadow cast by the subject, or of dark text, is a sharp step.
void growFalloff(const FrameSample& s, int b, int lb, const std::vector<double>& luma,
                 std::vector<std::uint8_t>* backdrop, std::vector<std::uint8_t>* other) {
  const double step = kSmoothStep + kSmoothStepPerCell * s.step;
  const double seed = kBlack + kSeedLight * (lb - kBlack);
  std::vector<int> stack;
  std::vector<std::uint8_t> reached(backdrop->size());
  for (size_t i = 0; i < backdrop->size(); ++i) {
    if ((*backdrop)[i] && luma[i] >= seed) {
      stack.push_back(static_cast<int>(i));
      reached[i] = 1;
    }
  }
  while (!stack.empty()) {
    const int at = stack.back();
    stack.pop_back();
    const int x = at % s.columns, y = at / s.columns;
    const int next[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
    for (const auto& [nx, ny] : next) {
      if (nx < 0 || ny < 0 || nx >= s.columns || ny >= s.rows) continue;
      const int j = ny * s.columns + nx;
      if (reached[j] || std::abs(luma[j] - luma[at]) > step ||
          !((*backdrop)[j] || cellLitAlike(s.u[j], s.v[j], luma[j], b, lb))) {
        continue;
      }
      reached[j] = 1;
      (*backdrop)[j] = 1;
      (*other)[j] = 0;
      stack.push_back(j);
    }
  }
}

// Other cells in groups of fewer than kLeastOther, touching across, down or
// diagonally, are left out: a speck off the backdrop's colour is its noise,
// a subject spans more.
void dropSpecks(const FrameSample& s, std::vector<std::uint8_t>* other) {
  std::vector<std::uint8_t> seen(other->size());
  std::vector<int> group, stack;
  for (size_t first = 0; first < other->size(); ++first) {
    if (!(*other)[first] || seen[first]) continue;
    group.clear();
    stack.assign(1, static_cast<int>(first));
    seen[first] = 1;
    while (!stack.empty() && group.size() < kLeastOther) {
      const int at = stack.back();
      stack.pop_back();
      group.push_back(at);
      const int x = at % s.columns, y = at / s.columns;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= s.columns || ny >= s.rows) continue;
          const size_t j = static_cast<size_t>(ny) * s.columns + nx;
          if ((*other)[j] && !seen[j]) {
            seen[j] = 1;
            stack.push_back(static_cast<int>(j));
          }
        }
      }
    }
    if (group.size() + stack.size() < kLeastOther) {
      for (const int i : group) (*other)[i] = 0;
    }
  }
}

// The pixels of cell i: its luma values, and how many of them there are.
int cellPixels(const FrameSample& s, int i) {
  const int cx = i % s.columns * s.step, cy = i / s.columns * s.step;
  const int across = 2 * cx + 1 < s.width ? 2 : 1, down = 2 * cy + 1 < s.height ? 2 : 1;
  return across * down;
}

template <typename Fn>
void forEachLuma(const FrameSample& s, int i, Fn fn) {
  const int cx = i % s.columns * s.step, cy = i / s.columns * s.step;
  const bool across = 2 * cx + 1 < s.width, down = 2 * cy + 1 < s.height;
  const std::uint8_t* y = &s.y[static_cast<size_t>(i) * 4];
  fn(y[0]);
  if (across) fn(y[1]);
  if (down) fn(y[2]);
  if (across && down) fn(y[3]);
}

// Cells within `r` cells (across, down or both) of a set one.
std::vector<std::uint8_t> dilate(const std::vector<std::uint8_t>& set, int columns, int rows,
                                 int r) {
  std::vector<std::uint8_t> across(set.size()), out(set.size());
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* in = &set[static_cast<size_t>(y) * columns];
    int count = 0;
    for (int x = 0; x < columns + r; ++x) {
      if (x < columns) count += in[x];
      if (x - 2 * r - 1 >= 0) count -= in[x - 2 * r - 1];
      if (x - r >= 0) across[static_cast<size_t>(y) * columns + x - r] = count > 0;
    }
  }
  for (int x = 0; x < columns; ++x) {
    int count = 0;
    for (int y = 0; y < rows + r; ++y) {
      if (y < rows) count += across[static_cast<size_t>(y) * columns + x];
      if (y - 2 * r - 1 >= 0) count -= across[static_cast<size_t>(y - 2 * r - 1) * columns + x];
      if (y - r >= 0) out[static_cast<size_t>(y - r) * columns + x] = count > 0;
    }
  }
  return out;
}

// kFringe: another colour beyond the edge band but within kFringeBand of the
// backdrop.
enum Kind : std::uint8_t { kBackdrop, kOther, kEdge, kFringe };

// Pixel counts by luma distance (rows) and chroma distance (columns), summed
// so that entry (a, b) counts the pixels with dy <= a and dc <= b.
using Cumulative = std::vector<std::uint32_t>;

Cumulative cumulate(const Cumulative& counts) {
  Cumulative c(256 * 256);
  for (int a = 0; a < 256; ++a) {
    std::uint32_t row = 0;
    for (int b = 0; b < 256; ++b) {
      row += counts[a * 256 + b];
      c[a * 256 + b] = row + (a ? c[(a - 1) * 256 + b] : 0);
    }
  }
  return c;
}

struct Measured {
  const FrameSample* sample;
  int colour;               // the backdrop's
  std::vector<Kind> kinds;  // of each cell
  long long backdropPixels = 0, allBackdrop = 0, otherPixels = 0, innerPixels = 0, pixels = 0;
  Cumulative backdrop, other;  // of the cells away from edges
  Cumulative guard;            // what the compromise's margin counts of the other cells
  Cumulative inner;            // of the other cells away from the fringe
  long long need = 0;
  // Fringe cells of the backdrop's colour and hue lit beyond its hot spots'
  // bound, and their pixels' farthest luma and chroma distances from the
  // tabulated key.
  std::vector<std::uint8_t> bright;
  int brightLuma = 0, brightChroma = 0;
};

bool keysOther(const std::vector<Measured>& frames, int a, int b,
               double allowance = kOtherAllowance) {
  for (const Measured& m : frames) {
    if (m.other[a * 256 + b] > allowance * double(m.otherPixels)) return true;
  }
  return false;
}

// keysOther, as the compromise's margin counts the other cells.
bool guardKeys(const std::vector<Measured>& frames, int a, int b, double allowance) {
  for (const Measured& m : frames) {
    if (m.guard[a * 256 + b] > allowance * double(m.otherPixels)) return true;
  }
  return false;
}

// keysOther, the fringe left out.
bool keysInner(const std::vector<Measured>& frames, int a, int b) {
  for (const Measured& m : frames) {
    const double allowed = std::max(kOtherAllowance * double(m.innerPixels), double(kStrayPixels));
    if (m.inner[a * 256 + b] > allowed) return true;
  }
  return false;
}

// The other cells counted as the margin of a range sampled whole counts them:
// each at the farther of its own chroma distance from the key and its
// nearest neighbour's.
Cumulative regionsOf(const Measured& m, int ky, int ku, int kv) {
  const FrameSample& s = *m.sample;
  std::vector<std::uint8_t> dc(s.u.size());
  for (size_t i = 0; i < s.u.size(); ++i) {
    dc[i] = static_cast<std::uint8_t>(chromaDistance(s, i, ku, kv));
  }
  Cumulative counts(256 * 256, 0);
  for (size_t i = 0; i < s.u.size(); ++i) {
    if (m.kinds[i] != kOther && m.kinds[i] != kFringe) continue;
    const int x = static_cast<int>(i % s.columns), y = static_cast<int>(i / s.columns);
    int nearest = 255;
    if (x > 0) nearest = std::min<int>(nearest, dc[i - 1]);
    if (x + 1 < s.columns) nearest = std::min<int>(nearest, dc[i + 1]);
    if (y > 0) nearest = std::min<int>(nearest, dc[i - s.columns]);
    if (y + 1 < s.rows) nearest = std::min<int>(nearest, dc[i + s.columns]);
    const int d = std::max<int>(dc[i], nearest);
    forEachLuma(s, static_cast<int>(i), [&](int l) { ++counts[distance(l, ky) * 256 + d]; });
  }
  return cumulate(counts);
}

// Each frame's pixels away from edges counted by their distance from the key
// (ky, ku, kv), backdrop and other apart; `regions`: the margin counts the
// subject's regions alone.
void tabulate(std::vector<Measured>* frames, int ky, int ku, int kv, bool regions = false) {
  for (Measured& m : *frames) {
    const FrameSample& s = *m.sample;
    Cumulative backdrop(256 * 256, 0), other(256 * 256, 0), fringe(256 * 256, 0);
    m.brightLuma = m.brightChroma = 0;
    for (size_t i = 0; i < s.u.size(); ++i) {
      if (m.bright[i]) {
        forEachLuma(s, static_cast<int>(i),
                    [&](int y) { m.brightLuma = std::max(m.brightLuma, distance(y, ky)); });
        m.brightChroma = std::max(m.brightChroma, chromaDistance(s, i, ku, kv));
      }
      if (m.kinds[i] == kEdge) continue;
      Cumulative& counts = m.kinds[i] == kBackdrop ? backdrop
                           : m.kinds[i] == kOther  ? other
                                                   : fringe;
      const int dc = chromaDistance(s, i, ku, kv);
      forEachLuma(s, static_cast<int>(i), [&](int y) { ++counts[distance(y, ky) * 256 + dc]; });
    }
    m.backdrop = cumulate(backdrop);
    long long inner = 0, outer = 0;
    for (size_t i = 0; i < other.size(); ++i) {
      inner += other[i];
      outer += fringe[i];
    }
    // A subject that is mostly fringe (small, or thin) is measured whole.
    if (inner >= outer) m.inner = cumulate(other);
    for (size_t i = 0; i < other.size(); ++i) other[i] += fringe[i];
    m.other = cumulate(other);
    if (inner < outer) m.inner = m.other;
    m.guard = regions ? regionsOf(m, ky, ku, kv) : m.other;
    m.backdropPixels = m.backdrop.back();
    m.otherPixels = m.other.back();
    m.innerPixels = m.inner.back();
    m.need = std::max(1LL, static_cast<long long>(std::ceil(kCoverShare * m.backdropPixels)));
  }
}

// The luma distance from the tabulated key of the farthest backdrop pixel
// of any frame, its bright fringe cells' too.
int farthestLuma(const std::vector<Measured>& frames) {
  int far = 0;
  for (const Measured& m : frames) {
    far = std::max(far, m.brightLuma);
    int a = 255;
    while (a > far && m.backdrop[(a - 1) * 256 + 255] >= m.backdropPixels) --a;
    far = std::max(far, a);
  }
  return far;
}

// The box about the tabulated key that keys at most kCompromiseAllowance of
// any frame's other colours, twice that grown by the guard (as tabulated:
// over a range of every frame, of the subject's regions), and the most of the
// worst frame's backdrop, then of all of them, then the smallest.
struct Compromise {
  double worst = -1, all = -1, volume = 0;
  int lt = 1, ct = 1;
  bool better(const Compromise& o) const {
    if (worst != o.worst) return worst > o.worst;
    if (all != o.all) return all > o.all;
    return volume < o.volume;
  }
};

Compromise compromise(const std::vector<Measured>& frames) {
  const auto at = [&](int a, int b) {
    Compromise c;
    c.worst = 1;
    c.all = 0;
    for (const Measured& m : frames) {
      const double share =
          double(m.backdrop[a * 256 + b]) / double(std::max(1LL, m.backdropPixels));
      c.worst = std::min(c.worst, share);
      c.all += share;
    }
    c.volume = double(2 * a + 1) * (2 * b + 1) * (2 * b + 1);
    c.lt = a + 1;
    c.ct = b + 1;
    return c;
  };
  Compromise best;
  for (int b = 0, top = 255; b < 256; ++b) {
    // The widest luma allowed only narrows as the chroma widens, and the
    // shares only grow with it: the best of this chroma is the widest luma,
    // or the narrowest that keys as much.
    while (top >= 0 && (keysOther(frames, top, b, kCompromiseAllowance) ||
                        guardKeys(frames, std::min(255, top + kGuardLuma),
                                  std::min(255, b + kGuardChroma), 2 * kCompromiseAllowance))) {
      --top;
    }
    if (top < 0) break;
    Compromise c = at(top, b);
    int lo = 0, hi = top;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      const Compromise m = at(mid, b);
      if (m.worst == c.worst && m.all == c.all) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    c = at(lo, b);
    if (best.worst < 0 || c.better(best)) best = c;
  }
  return best;
}

}  // namespace

std::vector<int> samplePositions(int first, int last) {
  const int frames = last - first + 1;
  std::vector<int> at;
  if (frames <= kFewestSamples + 2) {
    for (int n = first; n <= last; ++n) at.push_back(n);
    return at;
  }
  const int between = std::clamp(frames / 8, kFewestSamples, kMostSamples);
  at.push_back(first);
  for (int i = 1; i <= between; ++i) {
    at.push_back(first +
                 static_cast<int>((static_cast<long long>(frames - 1) * i + (between + 1) / 2) /
                                  (between + 1)));
  }
  at.push_back(last);
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

FrameSample sampleFrame(const FrameView& frame, int number) {
  FrameSample s;
  s.frame = number;
  s.width = frame.y.rowSize;
  s.height = frame.y.height;
  const Grid grid(frame);
  s.step = grid.step;
  s.columns = (frame.u.rowSize + s.step - 1) / s.step;
  s.rows = (frame.u.height + s.step - 1) / s.step;

  const auto [pixels, total, colours, owner] = findFrameColours(frame, grid);
  s.colourOf.resize(256 * 256);
  for (int i = 0; i < 256 * 256; ++i) {
    s.colourOf[i] = static_cast<std::uint8_t>(owner[i] < 0 ? kNoColour : owner[i]);
  }
  for (const Colour& c : colours) s.peaks.push_back(c.peak);

  const size_t cells = static_cast<size_t>(s.columns) * s.rows;
  s.u.resize(cells);
  s.v.resize(cells);
  s.y.resize(cells * 4);
  size_t i = 0;
  for (int cy = 0; cy < frame.u.height; cy += s.step) {
    const std::uint8_t* ur = frame.u.data + static_cast<std::ptrdiff_t>(cy) * frame.u.pitch;
    const std::uint8_t* vr = frame.v.data + static_cast<std::ptrdiff_t>(cy) * frame.v.pitch;
    const std::uint8_t* y0 = frame.y.data + static_cast<std::ptrdiff_t>(2 * cy) * frame.y.pitch;
    const std::uint8_t* y1 = 2 * cy + 1 < s.height ? y0 + frame.y.pitch : y0;
    for (int cx = 0; cx < frame.u.rowSize; cx += s.step, ++i) {
      s.u[i] = ur[cx];
      s.v[i] = vr[cx];
      const int x1 = 2 * cx + 1 < s.width ? 2 * cx + 1 : 2 * cx;
      std::uint8_t* y = &s.y[i * 4];
      y[0] = y0[2 * cx];
      y[1] = y0[x1];
      y[2] = y1[2 * cx];
      y[3] = y1[x1];
    }
  }

  // Each colour's median luma, over its cells' pixels.
  std::vector<ChannelHistograms> luma(colours.size());
  for (size_t c = 0; c < cells; ++c) {
    const int colour = owner[s.u[c] << 8 | s.v[c]];
    if (colour < 0) continue;
    ChannelHistograms& h = luma[colour];
    forEachLuma(s, static_cast<int>(c), [&](int y) {
      ++h.y[y];
      ++h.n;
    });
  }
  int heaviest = -1;
  for (int c = 0; c < static_cast<int>(colours.size()); ++c) {
    s.lumaOf.push_back(luma[c].n ? percentile(luma[c].y, luma[c].n, 50) : 0);
    if (heaviest < 0 || colours[c].weight > colours[heaviest].weight) heaviest = c;
  }
  if (heaviest < 0 || !backdropColour(colours[heaviest].peak, s.lumaOf[heaviest])) return s;
  // The backdrop's weight, as the histogram weighs it: its cells with its
  // shoulders' and those of its colour under other light, for a vignette
  // spreads one backdrop over several colours and over none.
  const std::vector<bool> same = shouldersOf(s, heaviest);
  const int bandX = std::max(1, frame.u.rowSize / kBorderShare);
  const int bandY = std::max(1, frame.u.height / kBorderShare);
  long long weight = 0;
  for (size_t c = 0; c < cells; ++c) {
    const int colour = owner[s.u[c] << 8 | s.v[c]];
    double y = 0;
    forEachLuma(s, static_cast<int>(c), [&](int l) { y += l; });
    y /= cellPixels(s, static_cast<int>(c));
    if ((colour >= 0 && same[colour]) ||
        cellLitAlike(s.u[c], s.v[c], y, colours[heaviest].peak, s.lumaOf[heaviest])) {
      const int cx = static_cast<int>(c % s.columns) * s.step;
      const int cy = static_cast<int>(c / s.columns) * s.step;
      const bool band =
          cy < bandY || cy >= frame.u.height - bandY || cx < bandX || cx >= frame.u.rowSize - bandX;
      weight += band ? kBorderWeight : 1;
    }
  }
  if (double(weight) >= kMinDominance * double(total)) s.dominant = heaviest;
  return s;
}

RectColours coloursOfRect(const FrameSample& sample, const FrameView& frame, Rect r) {
  std::vector<long long> count(sample.peaks.size() + 1, 0);
  Histogram u{}, v{};
  long long n = 0;
  forEachChromaRun(frame, r, [&](const std::uint8_t*, int x0, int x1, int cu, int cv) {
    const int c = sample.colourOf[cu << 8 | cv];
    count[c == kNoColour ? sample.peaks.size() : static_cast<size_t>(c)] += x1 - x0;
    u[cu] += x1 - x0;
    v[cv] += x1 - x0;
    n += x1 - x0;
  });
  std::vector<int> order(sample.peaks.size());
  for (int c = 0; c < static_cast<int>(order.size()); ++c) order[c] = c;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return count[a] > count[b]; });
  RectColours out{};
  if (order.empty() || count[order[0]] == 0) {
    // Of no colour of the frame: the rectangle's own middle.
    out.seed = percentile(u, n, 50) << 8 | percentile(v, n, 50);
    out.share = 0;
    return out;
  }
  out.seed = sample.peaks[order[0]];
  const std::vector<bool> same = shouldersOf(sample, order[0]);
  long long first = 0;
  int second = -1;
  for (const int c : order) {
    if (same[c]) {
      first += count[c];
    } else if (second < 0) {
      second = c;
    }
  }
  out.share = double(first) / double(n);
  if (second >= 0 && double(count[second]) >= kSecondColourShare * double(n)) {
    out.second = sample.peaks[second];
    out.secondShare = double(count[second]) / double(n);
  }
  return out;
}

namespace {

// The key for the samples whose backdrop is the colour at `at`, the frames'
// own backdrops taken where near it unless `seeded`. Only `searched` looks
// for the best compromise when no call holds; without it such a key says no
// more than that.
std::optional<ClipKey> solve(const std::vector<const FrameSample*>& samples, int at, bool seeded,
                             bool searched) {
  ClipKey key{};
  key.step = samples.front()->step;
  std::vector<Measured> frames;
  std::vector<int> frameOf(samples.size(), -1);  // index into `frames`
  ChannelHistograms pooled;
  double lowY = 255, highY = 0, lowU = 255, highU = 0, lowV = 255, highV = 0;
  for (size_t f = 0; f < samples.size(); ++f) {
    const FrameSample& s = *samples[f];
    // A frame whose own backdrop is another colour has none of this one.
    int colour = seeded || s.dominant < 0 ? colourAt(s, at) : s.dominant;
    if (!seeded && s.dominant >= 0 && chromaDistance(s.peaks[s.dominant], at) > kSeedReach) {
      colour = -1;
    }
    if (colour < 0) continue;
    // A picked shoulder or shadow of the frame's backdrop is that backdrop.
    if (seeded && s.dominant >= 0 && colour != s.dominant &&
        (shouldersOf(s, s.dominant)[colour] ||
         litAlike(s.peaks[colour], s.lumaOf[colour], s.peaks[s.dominant], s.lumaOf[s.dominant]) ||
         cellLitAlike(s.peaks[colour] >> 8, s.peaks[colour] & 255, s.lumaOf[colour],
                      s.peaks[s.dominant], s.lumaOf[s.dominant]))) {
      colour = s.dominant;
    }
    Measured m;
    m.sample = &s;
    m.colour = colour;
    const size_t cells = s.u.size();
    std::vector<bool> ofBackdrop = shouldersOf(s, colour);
    const int light = s.lumaOf[colour];
    for (size_t c = 0; c < s.peaks.size(); ++c) {
      if (!ofBackdrop[c]) ofBackdrop[c] = litAlike(s.peaks[c], s.lumaOf[c], s.peaks[colour], light);
    }
    // The backdrop's light within the bounds of its shadows and hot spots.
    const double lowest = kBlack + kShadowLeast * (light - kBlack) - kLumaSlack;
    const double highest =
        light + std::max<double>(2 * kLumaSlack, (kLightMost - 1) * (light - kBlack));
    // Brighter, up to the falloff's bound, it may be a hot spot too small to
    // change the light smoothly: see farthestLuma.
    const double brightest = kBlack + kFalloffMost * (light - kBlack);
    std::vector<std::uint8_t> isBackdrop(cells), isOther(cells), isBright(cells);
    std::vector<double> lumaOfCell(cells);
    for (size_t i = 0; i < cells; ++i) {
      int sum = 0;
      forEachLuma(s, static_cast<int>(i), [&](int y) { sum += y; });
      lumaOfCell[i] = double(sum) / cellPixels(s, static_cast<int>(i));
      const int c = s.colourOf[s.u[i] << 8 | s.v[i]];
      if (c == kNoColour) continue;
      const bool hue =
          ofBackdrop[c] && nearBackdropHue(s.u[i], s.v[i], lumaOfCell[i], s.peaks[colour], light);
      isBackdrop[i] = hue && lumaOfCell[i] >= lowest && lumaOfCell[i] <= highest;
      isBright[i] = hue && lumaOfCell[i] > highest && lumaOfCell[i] <= brightest;
      isOther[i] = !isBackdrop[i];
    }
    growFalloff(s, s.peaks[colour], light, lumaOfCell, &isBackdrop, &isOther);
    dropSpecks(s, &isOther);
    const int r = std::max(1, (kEdgeBand + 2 * s.step - 1) / (2 * s.step));
    const std::vector<std::uint8_t> nearBackdrop = dilate(isBackdrop, s.columns, s.rows, r);
    const std::vector<std::uint8_t> nearOther = dilate(isOther, s.columns, s.rows, r);
    const std::vector<std::uint8_t> inFringe = dilate(
        isBackdrop, s.columns, s.rows, std::max(r, (kFringeBand + 2 * s.step - 1) / (2 * s.step)));
    m.kinds.resize(cells);
    m.bright.resize(cells);
    ChannelHistograms core;
    for (size_t i = 0; i < cells; ++i) {
      const int n = cellPixels(s, static_cast<int>(i));
      m.pixels += n;
      if (isBackdrop[i]) {
        m.allBackdrop += n;
        forEachLuma(s, static_cast<int>(i), [&](int y) { ++pooled.y[y]; });
        pooled.u[s.u[i]] += n;
        pooled.v[s.v[i]] += n;
        pooled.n += n;
      }
      m.kinds[i] = isBackdrop[i] ? (nearOther[i] ? kEdge : kBackdrop)
                   : isOther[i]  ? (nearBackdrop[i] ? kEdge
                                    : inFringe[i]   ? kFringe
                                                    : kOther)
                                 : kEdge;
      m.bright[i] = isBright[i] && isOther[i] && m.kinds[i] == kFringe;
      if (m.kinds[i] == kBackdrop) {
        forEachLuma(s, static_cast<int>(i), [&](int y) { ++core.y[y]; });
        core.u[s.u[i]] += n;
        core.v[s.v[i]] += n;
        core.n += n;
      }
    }
    // A backdrop seen only beside other colours is measured whole.
    if (core.n == 0) {
      for (size_t i = 0; i < cells; ++i) {
        if (!isBackdrop[i]) continue;
        m.kinds[i] = kBackdrop;
        forEachLuma(s, static_cast<int>(i), [&](int y) { ++core.y[y]; });
        core.u[s.u[i]] += cellPixels(s, static_cast<int>(i));
        core.v[s.v[i]] += cellPixels(s, static_cast<int>(i));
        core.n += cellPixels(s, static_cast<int>(i));
      }
    }
    if (core.n == 0) continue;
    lowY = std::min<double>(lowY, percentile(core.y, core.n, kCoverLow));
    highY = std::max<double>(highY, percentile(core.y, core.n, kCoverHigh));
    lowU = std::min<double>(lowU, percentile(core.u, core.n, kCoverLow));
    highU = std::max<double>(highU, percentile(core.u, core.n, kCoverHigh));
    lowV = std::min<double>(lowV, percentile(core.v, core.n, kCoverLow));
    highV = std::max<double>(highV, percentile(core.v, core.n, kCoverHigh));
    frameOf[f] = static_cast<int>(frames.size());
    frames.push_back(std::move(m));
  }
  if (frames.empty()) return std::nullopt;
  int ky = static_cast<int>(lowY + highY + 1) / 2;
  int ku = static_cast<int>(lowU + highU + 1) / 2;
  int kv = static_cast<int>(lowV + highV + 1) / 2;
  tabulate(&frames, ky, ku, kv);

  // For each chroma index b, the least luma index under which every frame is
  // covered (256: none); it only falls as b rises.
  std::vector<int> least(256, 0);
  for (const Measured& m : frames) {
    int a = 255;
    for (int b = 0; b < 256; ++b) {
      if (m.backdrop[255 * 256 + b] < m.need) {
        least[b] = 256;
        continue;
      }
      while (a > 0 && m.backdrop[(a - 1) * 256 + b] >= m.need) --a;
      least[b] = std::max(least[b], a);
    }
  }
  double best = -1;
  int coverA = 0, coverB = 0;
  for (int b = 0; b < 256; ++b) {
    const int a = least[b];
    if (a > 255 || keysOther(frames, a, b)) continue;
    const double volume = double(2 * a + 1) * (2 * b + 1) * (2 * b + 1);
    if (best < 0 || volume < best) {
      best = volume;
      coverA = a;
      coverB = b;
    }
  }
  key.holds = best >= 0;
  // A run that does not hold is only told so.
  if (!key.holds && !searched) return key;

  int lt = 1, ct = 1;
  if (key.holds) {
    key.cover = KeyCall{ky, ku, kv, coverA + 1, coverB + 1};
    int a = coverA + 1;
    while (a < 256 && !keysInner(frames, a, coverB)) ++a;
    key.lumaRoom = a;
    int b = coverB + 1;
    while (b < 256 && !keysInner(frames, coverA, b)) ++b;
    key.chromaRoom = b;
    const int lt0 = coverA + 1, ct0 = coverB + 1;
    int wideY = std::min(
        {std::max(kMaxWidening * lt0, lt0 + kLeastWidening), (lt0 + key.lumaRoom + 1) / 2, 256});
    int wideC = std::min(
        {std::max(kMaxWidening * ct0, ct0 + kLeastWidening), (ct0 + key.chromaRoom + 1) / 2, 256});
    // With no other colour at any luma of the box's chroma, the backdrop's
    // light beyond the cover (a hot spot, a deep shadow) is still its own:
    // the luma widens past every measured pixel of it by the least widening
    // (the grid misses a small spot's peak, and noise moves it), and the
    // chroma, within its halfway, to a hot spot's richer colour.
    if (key.lumaRoom == 256) {
      wideY = std::max(wideY, std::min(farthestLuma(frames) + 1 + kLeastWidening, 256));
      int chroma = 0;
      for (const Measured& m : frames) chroma = std::max(chroma, m.brightChroma);
      wideC = std::max(wideC, std::min({chroma + 1, (ct0 + key.chromaRoom + 1) / 2, 256}));
    }
    // Each widening holds alone; together they may reach a colour neither
    // does, and then both give way alike.
    for (int step = 16; step >= 0; --step) {
      lt = lt0 + (wideY - lt0) * step / 16;
      ct = ct0 + (wideC - ct0) * step / 16;
      if (!keysInner(frames, lt - 1, ct - 1)) break;
    }
  } else {
    key.centre = KeyCall{ky, ku, kv, 0, 0};
    bool whole = true;
    for (size_t f = 1; f < samples.size(); ++f) {
      whole = whole && samples[f]->frame == samples[f - 1]->frame + 1;
    }
    // The centre moves a step at a time, halving, wherever the best box
    // about it then keys more of the worst frame's backdrop: over a range
    // read whole, on the frames any range of its length samples, then a
    // step at a time on every frame.
    std::vector<Measured> probe;
    std::vector<size_t> probed;
    const std::vector<int> spread = samplePositions(samples.front()->frame, samples.back()->frame);
    for (size_t f = 0; f < frames.size(); ++f) {
      if (std::binary_search(spread.begin(), spread.end(), frames[f].sample->frame)) {
        probed.push_back(f);
        probe.push_back(std::move(frames[f]));
      }
    }
    Compromise best;
    // From step `largest`, halving to 1.
    const auto search = [&](std::vector<Measured>* set, int largest) {
      tabulate(set, ky, ku, kv, whole);
      best = compromise(*set);
      for (int step = largest; step >= 1; step /= 2) {
        for (bool moved = true; moved;) {
          moved = false;
          // Luma alone, or chroma along either axis or both: the subject may
          // bound one chroma and the backdrop's falloff reach out along the
          // other only where both move.
          constexpr int kMoves[10][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0},  {0, 1, 0},
                                         {0, 0, -1}, {0, 0, 1}, {0, -1, -1}, {0, -1, 1},
                                         {0, 1, -1}, {0, 1, 1}};
          const int from[3] = {ky, ku, kv};
          for (const auto& move : kMoves) {
            int centre[3];
            for (int channel = 0; channel < 3; ++channel) {
              centre[channel] = std::clamp(from[channel] + move[channel] * step, 0, 255);
            }
            tabulate(set, centre[0], centre[1], centre[2], whole);
            const Compromise c = compromise(*set);
            if (c.better(best)) {
              best = c;
              ky = centre[0];
              ku = centre[1];
              kv = centre[2];
              moved = true;
            }
          }
        }
      }
      tabulate(set, ky, ku, kv, whole);
      best = compromise(*set);
    };
    search(&probe, searched ? kCentreStep : 0);
    for (size_t p = 0; p < probed.size(); ++p) frames[probed[p]] = std::move(probe[p]);
    if (probed.size() < frames.size()) search(&frames, searched ? 1 : 0);
    lt = best.lt;
    ct = best.ct;
    key.cover = KeyCall{ky, ku, kv, lt, ct};
    key.lumaRoom = lt;
    key.chromaRoom = ct;
  }
  key.call = KeyCall{ky, ku, kv, lt, ct};
  if (key.holds) key.centre = key.call;
  key.centre.lumaTolerance = lt;
  key.centre.chromaTolerance = ct;
  key.stats = statsOf(pooled);

  for (size_t f = 0; f < samples.size(); ++f) {
    SampledFrame out{samples[f]->frame, false, 0, 0, 0, false};
    if (frameOf[f] >= 0) {
      const Measured& m = frames[frameOf[f]];
      const FrameSample& s = *m.sample;
      long long keyed = 0;
      for (size_t i = 0; i < s.u.size(); ++i) {
        if (distance(s.u[i], ku) >= ct || distance(s.v[i], kv) >= ct) continue;
        forEachLuma(s, static_cast<int>(i), [&](int y) { keyed += distance(y, ky) < lt; });
      }
      out.found = true;
      out.backdropFraction = double(m.allBackdrop) / double(m.pixels);
      out.backdropKeyed =
          double(m.backdrop[(lt - 1) * 256 + ct - 1]) / double(std::max(1LL, m.backdropPixels));
      out.keyed = double(keyed) / double(m.pixels);
      out.covered = static_cast<long long>(m.backdrop[(lt - 1) * 256 + ct - 1]) >= m.need;
    }
    key.frames.push_back(out);
  }
  return key;
}

}  // namespace

namespace {

// Without a seed, the colour the frames' own backdrops agree on: of their
// peaks the one nearest to all the others, a colour some frame's backdrop
// has, where a middle taken channel by channel could mix two backdrops.
std::optional<int> agreedColour(const std::vector<FrameSample>& samples) {
  std::vector<int> peaks;
  for (const FrameSample& s : samples) {
    if (s.dominant >= 0) peaks.push_back(s.peaks[s.dominant]);
  }
  if (peaks.empty()) return std::nullopt;
  long long least = -1;
  int at = -1;
  for (const int p : peaks) {
    long long sum = 0;
    for (const int q : peaks) sum += chromaDistance(p, q);
    if (least < 0 || sum < least) {
      least = sum;
      at = p;
    }
  }
  return at;
}

// The key across `all`; when it does not hold, the runs of `runsOf` (in
// order) that one call covers.
std::optional<ClipKey> keyWithParts(const std::vector<const FrameSample*>& all,
                                    const std::vector<const FrameSample*>& runsOf, int at,
                                    bool seeded) {
  std::optional<ClipKey> key = solve(all, at, seeded, true);
  if (!key || key->holds || runsOf.size() < 2) return key;
  // The longest run from each first frame that one call covers, found by
  // halving: a run that holds mostly holds without its last frame.
  for (size_t first = 0; first < runsOf.size();) {
    // Runs first..end-1: lo ends the longest known to hold, hi the shortest
    // known not to.
    size_t lo = first, hi = runsOf.size() + 1;
    std::optional<ClipKey> held;
    while (lo + 1 < hi) {
      const size_t mid = (lo + hi) / 2;
      const std::vector<const FrameSample*> run(runsOf.begin() + first, runsOf.begin() + mid);
      std::optional<ClipKey> k = solve(run, at, seeded, false);
      if (k && k->holds) {
        lo = mid;
        held = std::move(k);
      } else {
        hi = mid;
      }
    }
    if (held)
      key->parts.push_back(ClipPart{runsOf[first]->frame, runsOf[lo - 1]->frame, held->call});
    first = held ? lo : first + 1;
  }
  return key;
}

}  // namespace

std::optional<ClipKey> keyAcrossFrames(const std::vector<FrameSample>& samples,
                                       std::optional<int> seed) {
  if (samples.empty()) return std::nullopt;
  const std::optional<int> at = seed ? seed : agreedColour(samples);
  if (!at) return std::nullopt;
  std::vector<const FrameSample*> all;
  for (const FrameSample& s : samples) all.push_back(&s);
  return keyWithParts(all, all, *at, seed.has_value());
}

std::optional<ClipKey> keyAcrossRange(std::vector<FrameSample>* samples, std::optional<int> seed,
                                      const std::function<FrameSample(int)>& sample) {
  if (samples->empty()) return std::nullopt;
  const std::optional<int> at = seed ? seed : agreedColour(*samples);
  if (!at) return std::nullopt;
  std::vector<const FrameSample*> sampled;
  for (const FrameSample& s : *samples) sampled.push_back(&s);
  const int first = samples->front().frame, last = samples->back().frame;
  bool ordered = true;
  for (size_t i = 1; i < samples->size(); ++i) {
    ordered = ordered && (*samples)[i].frame > (*samples)[i - 1].frame;
  }
  if (!sample || !ordered || last - first + 1 > kMostWholeFrames ||
      last - first + 1 == static_cast<int>(samples->size())) {
    return keyWithParts(sampled, sampled, *at, seed.has_value());
  }
  const std::optional<ClipKey> key = solve(sampled, *at, seed.has_value(), false);
  if (!key || key->holds) return key;
  std::vector<FrameSample> whole;
  std::vector<bool> wasSampled;
  size_t next = 0;
  for (int n = first; n <= last; ++n) {
    const bool had = next < samples->size() && (*samples)[next].frame == n;
    whole.push_back(had ? std::move((*samples)[next++]) : sample(n));
    wasSampled.push_back(had);
  }
  *samples = std::move(whole);
  std::vector<const FrameSample*> all, runsOf;
  for (size_t i = 0; i < samples->size(); ++i) {
    all.push_back(&(*samples)[i]);
    if (wasSampled[i]) runsOf.push_back(&(*samples)[i]);
  }
  return keyWithParts(all, runsOf, *at, seed.has_value());
}

RectKey keyForRect(const FrameSample& held, const FrameView& frame, Rect r,
                   std::vector<FrameSample> range, const std::function<FrameSample(int)>& sample) {
  RectKey out;
  out.colours = coloursOfRect(held, frame, r);
  const auto at = std::lower_bound(range.begin(), range.end(), held.frame,
                                   [](const FrameSample& s, int n) { return s.frame < n; });
  if (at == range.end() || at->frame != held.frame) range.insert(at, held);
  out.key = keyAcrossRange(&range, out.colours.seed, sample);
  for (const FrameSample& s : range) out.frames.push_back(s.frame);
  return out;
}

}  // namespace vantrell::analysis
