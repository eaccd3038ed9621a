#include "analysis/clip_key.h"

#include <algorithm>
#include <cmath>

#include "analysis/colour_search.h"

namespace vantrell::analysis {

using namespace detail;

// The choices, and why.
//
// Each sampled frame is measured as the one-frame suggestion measures it (the
// same grid, the same colours of the chroma histogram). In each, the backdrop
// is the colour the frames agree on (the middle of their own backdrops'
// peaks) or the picked rectangle's, with its shoulders: colours whose peak
// touches it in the histogram, its own hill's thin edge cut off by the floor.
// The other colours are the subject's, except those lit like the backdrop
// (see litAlike). Chroma of no colour, where the histogram is thin, is a
// blend or a gradient and counts for nothing; nor do cells within a band of
// the other kind: at an edge the two blend, through the chroma's half
// resolution and the encoder.
//
// The key sits, in each channel, at the middle of the lowest and highest
// values the backdrop takes over all the frames (their 0.05th and 99.95th
// percentiles), so that light drifting over the clip is covered on both sides.
//
// The tolerances first cover: the smallest box (as for one frame) under
// which at least 99.9% of every sampled frame's backdrop matches and no other
// colour does. Then they widen, each halfway from that box toward the nearest
// other colour or the nearest colour lit like the backdrop that the box does
// not already take in, the other tolerance kept, and to at most twice the
// box: the margin holds the frames between the samples and the noise the
// samples did not show, and the half left holds the subject's own noise. A
// colour counts as reached once the box keys more than 0.02% of a frame's
// pixels of it: so few are stray blends the band left in.
//
// When no box both covers every frame and keys no other colour, the call is
// the box that keys at most 0.05% of any frame's other colours and covers the
// most frames, then the most of the worst frame's backdrop.
namespace {

constexpr int kNoColour = 255;
constexpr int kEdgeBand = 6;  // luma pixels
constexpr double kCoverLow = 100 * (1 - kCoverShare) / 2;
constexpr double kCoverHigh = 100 - kCoverLow;
constexpr double kOtherAllowance = 0.0002;
constexpr double kConflictAllowance = 0.0005;
constexpr int kSeedReach = 32;
constexpr int kMaxWidening = 2;
constexpr double kAlikeAngle = 15 * 3.14159265358979 / 180;
constexpr double kAlikeLeast = 0.25, kAlikeMost = 1.5;

int chromaDistance(int a, int b) {
  return std::max(distance(a >> 8, b >> 8), distance(a & 255, b & 255));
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
      if (in[other]) continue;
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

// True when chroma `c` is the backdrop's `b` under more or less light: the
// same hue, its distance from grey scaled. A shadow on the backdrop, its dark
// corners, a hot spot are such colours, apart from the backdrop's own in the
// histogram: they bound the widening, but a cover that takes them in is no
// conflict.
bool litAlike(int c, int b) {
  const double cu = (c >> 8) - 128.0, cv = (c & 255) - 128.0;
  const double bu = (b >> 8) - 128.0, bv = (b & 255) - 128.0;
  const double cn = std::hypot(cu, cv), bn = std::hypot(bu, bv);
  if (bn < 1 || cn < kAlikeLeast * bn || cn > kAlikeMost * bn) return false;
  return (cu * bu + cv * bv) / (cn * bn) >= std::cos(kAlikeAngle);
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

enum Kind : std::uint8_t { kBackdrop, kOther, kAlike, kEdge };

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
  long long backdropPixels = 0, allBackdrop = 0, otherPixels = 0, alikePixels = 0, pixels = 0;
  Cumulative backdrop, other, alike;  // of the cells away from edges
  long long need = 0;
};

bool keysOther(const std::vector<Measured>& frames, int a, int b,
               double allowance = kOtherAllowance) {
  for (const Measured& m : frames) {
    if (m.other[a * 256 + b] > allowance * double(m.otherPixels)) return true;
  }
  return false;
}

// True when box (a, b) keys more of a frame's colours lit like the backdrop
// than box (a0, b0) does: the cover may take a shadow in, the widening never
// reaches a new one.
bool keysMoreAlike(const std::vector<Measured>& frames, int a, int b, int a0, int b0) {
  for (const Measured& m : frames) {
    const double more = double(m.alike[a * 256 + b]) - double(m.alike[a0 * 256 + b0]);
    if (more > kOtherAllowance * double(m.alikePixels)) return true;
  }
  return false;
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
  s.width = frame.y.width;
  s.height = frame.y.height;
  const Grid grid(frame);
  s.step = grid.step;
  s.columns = (frame.u.width + s.step - 1) / s.step;
  s.rows = (frame.u.height + s.step - 1) / s.step;

  const auto [pixels, total, colours, owner] = findFrameColours(frame, grid);
  s.colourOf.resize(256 * 256);
  for (int i = 0; i < 256 * 256; ++i) {
    s.colourOf[i] = static_cast<std::uint8_t>(owner[i] < 0 ? kNoColour : owner[i]);
  }
  int heaviest = -1;
  for (int c = 0; c < static_cast<int>(colours.size()); ++c) {
    s.peaks.push_back(colours[c].peak);
    if (heaviest < 0 || colours[c].weight > colours[heaviest].weight) heaviest = c;
  }
  if (heaviest >= 0) {
    const int u = colours[heaviest].peak >> 8, v = colours[heaviest].peak & 255;
    if (std::max(distance(u, 128), distance(v, 128)) >= kMinColourfulness &&
        double(colours[heaviest].weight) >= kMinDominance * double(total)) {
      s.dominant = heaviest;
    }
  }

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
    for (int cx = 0; cx < frame.u.width; cx += s.step, ++i) {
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

std::optional<ClipKey> keyAcrossFrames(const std::vector<FrameSample>& samples,
                                       std::optional<int> seed) {
  if (samples.empty()) return std::nullopt;
  // Without a seed, the colour the frames' own backdrops agree on: the
  // middle of their peaks.
  int at = seed.value_or(-1);
  if (at < 0) {
    std::vector<int> us, vs;
    for (const FrameSample& s : samples) {
      if (s.dominant < 0) continue;
      us.push_back(s.peaks[s.dominant] >> 8);
      vs.push_back(s.peaks[s.dominant] & 255);
    }
    if (us.empty()) return std::nullopt;
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    std::nth_element(vs.begin(), vs.begin() + vs.size() / 2, vs.end());
    at = us[us.size() / 2] << 8 | vs[vs.size() / 2];
  }

  ClipKey key;
  key.step = samples.front().step;
  std::vector<Measured> frames;
  std::vector<int> frameOf(samples.size(), -1);  // index into `frames`
  ChannelHistograms pooled;
  double lowY = 255, highY = 0, lowU = 255, highU = 0, lowV = 255, highV = 0;
  std::vector<int> colourOfFrame(samples.size(), -1);
  for (size_t f = 0; f < samples.size(); ++f) {
    const FrameSample& s = samples[f];
    int colour = seed || s.dominant < 0 ? colourAt(s, at) : s.dominant;
    if (!seed && s.dominant >= 0 && chromaDistance(s.peaks[s.dominant], at) > kSeedReach) {
      colour = colourAt(s, at);
    }
    colourOfFrame[f] = colour;
  }
  for (size_t f = 0; f < samples.size(); ++f) {
    const FrameSample& s = samples[f];
    const int colour = colourOfFrame[f];
    if (colour < 0) continue;
    Measured m;
    m.sample = &s;
    m.colour = colour;
    const size_t cells = s.u.size();
    const std::vector<bool> ofBackdrop = shouldersOf(s, colour);
    std::vector<bool> alike(s.peaks.size());
    for (size_t c = 0; c < s.peaks.size(); ++c) alike[c] = litAlike(s.peaks[c], s.peaks[colour]);
    std::vector<std::uint8_t> isBackdrop(cells), isOther(cells), isAlike(cells);
    for (size_t i = 0; i < cells; ++i) {
      const int c = s.colourOf[s.u[i] << 8 | s.v[i]];
      isBackdrop[i] = c != kNoColour && ofBackdrop[c];
      isOther[i] = c != kNoColour && !ofBackdrop[c] && !alike[c];
      isAlike[i] = c != kNoColour && !ofBackdrop[c] && alike[c];
    }
    const int r = std::max(1, (kEdgeBand + 2 * s.step - 1) / (2 * s.step));
    const std::vector<std::uint8_t> nearBackdrop = dilate(isBackdrop, s.columns, s.rows, r);
    const std::vector<std::uint8_t> nearOther = dilate(isOther, s.columns, s.rows, r);
    m.kinds.resize(cells);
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
                   : isOther[i]  ? (nearBackdrop[i] ? kEdge : kOther)
                   : isAlike[i]  ? (nearBackdrop[i] ? kEdge : kAlike)
                                 : kEdge;
      if (m.kinds[i] == kBackdrop) {
        forEachLuma(s, static_cast<int>(i), [&](int y) { ++core.y[y]; });
        core.u[s.u[i]] += n;
        core.v[s.v[i]] += n;
        core.n += n;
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
  const int ky = static_cast<int>(lowY + highY + 1) / 2;
  const int ku = static_cast<int>(lowU + highU + 1) / 2;
  const int kv = static_cast<int>(lowV + highV + 1) / 2;

  for (Measured& m : frames) {
    const FrameSample& s = *m.sample;
    Cumulative backdrop(256 * 256, 0), other(256 * 256, 0), alike(256 * 256, 0);
    for (size_t i = 0; i < s.u.size(); ++i) {
      if (m.kinds[i] == kEdge) continue;
      Cumulative& counts = m.kinds[i] == kBackdrop ? backdrop
                           : m.kinds[i] == kOther  ? other
                                                   : alike;
      const int dc = std::max(distance(s.u[i], ku), distance(s.v[i], kv));
      forEachLuma(s, static_cast<int>(i), [&](int y) { ++counts[distance(y, ky) * 256 + dc]; });
    }
    m.backdrop = cumulate(backdrop);
    m.other = cumulate(other);
    m.alike = cumulate(alike);
    m.alikePixels = m.alike.back();
    m.backdropPixels = m.backdrop.back();
    m.otherPixels = m.other.back();
    m.need = std::max(1LL, static_cast<long long>(std::ceil(kCoverShare * m.backdropPixels)));
  }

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

  int lt = 1, ct = 1;
  if (key.holds) {
    key.cover = KeyCall{ky, ku, kv, coverA + 1, coverB + 1};
    int a = coverA + 1;
    while (a < 256 && !keysOther(frames, a, coverB) &&
           !keysMoreAlike(frames, a, coverB, coverA, coverB))
      ++a;
    key.lumaRoom = a;
    int b = coverB + 1;
    while (b < 256 && !keysOther(frames, coverA, b) &&
           !keysMoreAlike(frames, coverA, b, coverA, coverB))
      ++b;
    key.chromaRoom = b;
    const int lt0 = coverA + 1, ct0 = coverB + 1;
    const int wideY = std::min({kMaxWidening * lt0, lt0 + (key.lumaRoom - lt0) / 2, 256});
    const int wideC = std::min({kMaxWidening * ct0, ct0 + (key.chromaRoom - ct0) / 2, 256});
    // Each widening holds alone; together they may reach a colour neither
    // does, and then both give way alike.
    for (int step = 16; step >= 0; --step) {
      lt = lt0 + (wideY - lt0) * step / 16;
      ct = ct0 + (wideC - ct0) * step / 16;
      if (!keysOther(frames, lt - 1, ct - 1) &&
          !keysMoreAlike(frames, lt - 1, ct - 1, coverA, coverB)) {
        break;
      }
    }
  } else {
    long long bestCovered = -1;
    double bestWorst = -1, bestVolume = 0;
    lt = ct = 1;
    for (int b = 0; b < 256; ++b) {
      for (int a = 0; a < 256 && !keysOther(frames, a, b, kConflictAllowance); ++a) {
        long long covered = 0;
        double worst = 1;
        for (const Measured& m : frames) {
          const long long n = m.backdrop[a * 256 + b];
          covered += n >= m.need;
          worst = std::min(worst, double(n) / double(std::max(1LL, m.backdropPixels)));
        }
        const double volume = double(2 * a + 1) * (2 * b + 1) * (2 * b + 1);
        if (covered > bestCovered || (covered == bestCovered && worst > bestWorst) ||
            (covered == bestCovered && worst == bestWorst && volume < bestVolume)) {
          bestCovered = covered;
          bestWorst = worst;
          bestVolume = volume;
          lt = a + 1;
          ct = b + 1;
        }
      }
    }
    key.cover = KeyCall{ky, ku, kv, lt, ct};
    key.lumaRoom = lt;
    key.chromaRoom = ct;
  }
  key.call = KeyCall{ky, ku, kv, lt, ct};
  key.stats = statsOf(pooled);

  for (size_t f = 0; f < samples.size(); ++f) {
    SampledFrame out{samples[f].frame, false, 0, 0, 0, false};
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

}  // namespace vantrell::analysis
