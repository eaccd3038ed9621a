#include "analysis/key_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "analysis/clip_key.h"
#include "analysis/colour_search.h"
#include "analysis/key_functions.h"

namespace vantrell::analysis {

using namespace detail;

// The choices, and why.
//
// Percentiles are nearest-rank: the p-th percentile of n samples is the
// smallest value that at least ceil(p/100 * n) samples do not exceed, so every
// figure printed is a value some pixel really has.
//
// The key sits in each channel at the middle of the 0.5th and 99.5th
// percentiles, not at the median: a vignette skews a backdrop's luma toward
// the dark side, and a key at the median would need a tolerance wide enough
// for the long side on both sides.
//
// The tolerances are, among all pairs under which at least 99% of the pixels
// match, the pair whose box in YUV (2lt-1 by 2ct-1 by 2ct-1 values) is the
// smallest: it keys the fewest colours that are not in the sample, which is
// what keeps a subject unkeyed. Ties go to the smaller chroma tolerance. The
// 1% left out is sensor noise and the odd stray pixel; covering it would
// widen the box for nearly nothing.
//
// The suggestion finds the backdrop's colours in chroma, since light falls
// off across a backdrop in luma while its hue stays: a histogram of U and V
// over the frame's chroma samples, where samples in the border band (the outer
// eighth of each side) weigh 4 and the rest 1. A backdrop fills the frame's
// edges and the subject stands in the middle, so the weight lets a backdrop
// seen mostly around a large subject still win over it. The histogram is
// smoothed over 5x5 values, so noise does not split a backdrop's peak. A
// colour is the connected set of histogram values around a peak that reach 2%
// of it (the valleys between colours are far lower); the colours are taken
// highest peak first, up to 12, and the backdrop is the heaviest of them. Not
// the highest peak: a small uniform subject packs its weight into a sharp
// peak, while light falloff spreads a backdrop's over a wide, lower hill.
//
// A backdrop is dominant when it holds at least 40% of the weighted histogram
// (a natural scene spreads over many colours and has no such peak) and when
// it is a colour for its light or black: at least 24 away from grey in U or
// V; or at least 8 away and no more than four times as much light above
// black (a dark green screen's chroma is small, as all dark colours' are); or
// at most 32 in luma, a black backdrop, told from the subject's greys and
// whites by its luma (see the key across frames, which keys the frame). A
// grey or white backdrop is not: a key cannot tell it from the shadows and
// highlights of the subject.
//
// The search measures a grid: every nth chroma sample of every nth chroma row
// with the luma pixels it covers, n the largest step that keeps at least 2^15
// samples (every pixel at 640x360, n = 2 at 1280x720, 3 at 1920x1080, 7 at
// 3840x2160: 42,625 samples, 170,500 pixels). So many samples place each
// percentile within a few hundredths of a percent of its rank over the whole
// backdrop (binomial spread at the 0.5th: sqrt(0.005 * 0.995 / 170500) =
// 0.02%), far less than one 8-bit step of a backdrop's spread, and the colours'
// shares, which decide dominance, within a fraction of a percent. A backdrop
// is a smooth falloff with noise, with no pattern a few pixels wide for the
// grid to fall in step with; a fixed grid, not a random one, makes every run
// answer the same. The figures of the backdrop are of the grid's pixels, and
// the program says so; the fraction of the frame the call keys is counted
// over every pixel. --pick measures every pixel of its rectangle.
namespace detail {

int percentile(const Histogram& h, long long n, double p) {
  const long long rank = std::max(1LL, static_cast<long long>(std::ceil(p / 100.0 * n)));
  long long seen = 0;
  for (int v = 0; v < 256; ++v) {
    seen += h[v];
    if (seen >= rank) return v;
  }
  return 255;
}

ChannelStats channelStats(const Histogram& h, long long n) {
  ChannelStats s{};
  s.min = percentile(h, n, 0);
  s.p1 = percentile(h, n, 1);
  s.median = percentile(h, n, 50);
  s.p99 = percentile(h, n, 99);
  s.max = percentile(h, n, 100);
  return s;
}

RegionStats statsOf(const ChannelHistograms& h) {
  return RegionStats{channelStats(h.y, h.n), channelStats(h.u, h.n), channelStats(h.v, h.n), h.n};
}

int midKey(const Histogram& h, long long n) {
  return (percentile(h, n, kLowPercentile) + percentile(h, n, kHighPercentile) + 1) / 2;
}

// Counts of pixels by luma distance (rows) and chroma distance (columns) from
// a key; chroma distance is the larger of the U and V distances.
struct DistanceHistogram {
  std::vector<std::uint32_t> counts = std::vector<std::uint32_t>(256 * 256, 0);
  long long n = 0;
  void add(int dy, int dc) {
    ++counts[static_cast<size_t>(dy) * 256 + dc];
    ++n;
  }
  // Cumulative: entry (a, b) counts pixels with dy <= a and dc <= b.
  std::vector<long long> cumulative() const {
    std::vector<long long> c(256 * 256);
    for (int a = 0; a < 256; ++a) {
      long long row = 0;
      for (int b = 0; b < 256; ++b) {
        row += counts[static_cast<size_t>(a) * 256 + b];
        c[a * 256 + b] = row + (a ? c[(a - 1) * 256 + b] : 0);
      }
    }
    return c;
  }
};

struct Key {
  int y, u, v;
};

Key keyOf(const ChannelHistograms& h) {
  return Key{midKey(h.y, h.n), midKey(h.u, h.n), midKey(h.v, h.n)};
}

// The smallest box, as described above, under which `share` of the counted
// pixels match.
void chooseTolerances(const std::vector<long long>& cum, long long n, int* lt, int* ct) {
  const long long need = std::max(1LL, static_cast<long long>(std::ceil(kMatchShare * n)));
  double best = -1;
  int a = 255;
  // A wider chroma tolerance never needs a wider luma one, so the luma index
  // only falls as the chroma index rises.
  for (int b = 0; b < 256; ++b) {
    if (cum[255 * 256 + b] < need) continue;
    while (a > 0 && cum[(a - 1) * 256 + b] >= need) --a;
    const double volume = double(2 * a + 1) * (2 * b + 1) * (2 * b + 1);
    if (best < 0 || volume < best) {
      best = volume;
      *lt = a + 1;
      *ct = b + 1;
    }
  }
}

int distance(int a, int b) {
  return std::abs(a - b);
}

bool backdropColour(int peak, int luma) {
  const int chroma = std::max(distance(peak >> 8, 128), distance(peak & 255, 128));
  if (chroma >= kMinColourfulness) return true;
  if (chroma >= kMinDarkChroma) return kLightPerChroma * chroma >= luma - 16;
  return luma <= kBlackest;
}

ChannelHistograms histogramsOf(const FrameView& frame, Rect r) {
  ChannelHistograms h;
  forEachChromaRun(frame, r, [&](const std::uint8_t* yr, int x0, int x1, int u, int v) {
    for (int x = x0; x < x1; ++x) ++h.y[yr[x]];
    h.u[u] += x1 - x0;
    h.v[v] += x1 - x0;
    h.n += x1 - x0;
  });
  return h;
}

// keyForRegion, from the rectangle's histograms.
KeyCall keyOfHistograms(const FrameView& frame, Rect r, const ChannelHistograms& h) {
  const Key k = keyOf(h);
  DistanceHistogram d;
  forEachChromaRun(frame, r, [&](const std::uint8_t* yr, int x0, int x1, int u, int v) {
    const int dc = std::max(distance(u, k.u), distance(v, k.v));
    for (int x = x0; x < x1; ++x) d.add(distance(yr[x], k.y), dc);
  });
  KeyCall call{k.y, k.u, k.v, 1, 1};
  chooseTolerances(d.cumulative(), d.n, &call.lumaTolerance, &call.chromaTolerance);
  return call;
}

}  // namespace detail

bool rectInside(const FrameView& frame, Rect r) {
  return r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && r.x <= frame.y.rowSize - r.width &&
         r.y <= frame.y.height - r.height;
}

RegionStats regionStats(const FrameView& frame, Rect r) {
  const ChannelHistograms h = histogramsOf(frame, r);
  return statsOf(h);
}

KeyCall keyForRegion(const FrameView& frame, Rect r) {
  return keyOfHistograms(frame, r, histogramsOf(frame, r));
}

RegionKey measureRegion(const FrameView& frame, Rect r) {
  const ChannelHistograms h = histogramsOf(frame, r);
  return RegionKey{keyOfHistograms(frame, r, h), statsOf(h)};
}

namespace detail {

Grid::Grid(const FrameView& f) : step(1) {
  const auto samples = [&](int s) {
    return static_cast<long long>((f.u.rowSize + s - 1) / s) * ((f.u.height + s - 1) / s);
  };
  while (samples(step + 1) >= kMinSearchSamples) ++step;
}

void countChroma(const FrameView& frame, const Grid& grid, Table* samples, Table* pixels) {
  const int cw = frame.u.rowSize, ch = frame.u.height, s = grid.step;
  const int bandX = std::max(1, cw / kBorderShare), bandY = std::max(1, ch / kBorderShare);
  for (int y = 0; y < ch; y += s) {
    const std::uint8_t* ur = frame.u.data + static_cast<std::ptrdiff_t>(y) * frame.u.pitch;
    const std::uint8_t* vr = frame.v.data + static_cast<std::ptrdiff_t>(y) * frame.v.pitch;
    const bool bandRow = y < bandY || y >= ch - bandY;
    const std::uint32_t rows = 2 * y + 1 < frame.y.height ? 2 : 1;
    for (int x = 0; x < cw; x += s) {
      const int uv = ur[x] << 8 | vr[x];
      const bool band = bandRow || x < bandX || x >= cw - bandX;
      ++(*samples)[band ? 65536 + uv : uv];
      (*pixels)[uv] += 2 * x + 1 < frame.y.rowSize ? 2 * rows : rows;
    }
  }
}

std::vector<int> findColours(const Table& hist, std::vector<Colour>* colours) {
  // 5x5 box smoothing: sliding sums along V, then along U.
  Table rows(256 * 256, 0), smooth(256 * 256, 0);
  for (int u = 0; u < 256; ++u) {
    const std::uint32_t* in = &hist[u * 256];
    std::uint32_t sum = 0;
    for (int v = 0; v < 256 + kSmoothRadius; ++v) {
      if (v < 256) sum += in[v];
      if (v >= 2 * kSmoothRadius + 1) sum -= in[v - 2 * kSmoothRadius - 1];
      if (v >= kSmoothRadius) rows[u * 256 + v - kSmoothRadius] = sum;
    }
  }
  std::vector<std::uint32_t> sum(256, 0);
  for (int u = 0; u < 256 + kSmoothRadius; ++u) {
    for (int v = 0; v < 256; ++v) {
      if (u < 256) sum[v] += rows[u * 256 + v];
      if (u >= 2 * kSmoothRadius + 1) sum[v] -= rows[(u - 2 * kSmoothRadius - 1) * 256 + v];
      if (u >= kSmoothRadius) smooth[(u - kSmoothRadius) * 256 + v] = sum[v];
    }
  }
  std::vector<int> peaks;
  for (int i = 0; i < 256 * 256; ++i) {
    if (smooth[i] > 0) peaks.push_back(i);
  }
  std::vector<int> owner(256 * 256, -1);
  std::vector<int> stack;
  for (int colour = 0; colour < kMaxColours; ++colour) {
    // The highest value no colour holds; of equal ones the first.
    int peak = -1;
    for (const int i : peaks) {
      if (owner[i] < 0 && (peak < 0 || smooth[i] > smooth[peak])) peak = i;
    }
    if (peak < 0) break;
    const long long floor = std::max(1LL, static_cast<long long>(kClusterFloor * smooth[peak]));
    stack.assign(1, peak);
    owner[peak] = colour;
    long long weight = 0;
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      weight += hist[at];
      const int u = at / 256, v = at % 256;
      for (int du = -1; du <= 1; ++du) {
        for (int dv = -1; dv <= 1; ++dv) {
          const int nu = u + du, nv = v + dv;
          if (nu < 0 || nu > 255 || nv < 0 || nv > 255) continue;
          const int n = nu * 256 + nv;
          if (owner[n] >= 0 || smooth[n] < floor) continue;
          owner[n] = colour;
          stack.push_back(n);
        }
      }
    }
    colours->push_back(Colour{peak, weight});
  }
  return owner;
}

FrameColours findFrameColours(const FrameView& frame, const Grid& grid) {
  Table samples(2 * 256 * 256, 0);
  FrameColours found;
  found.pixels.assign(256 * 256, 0);
  countChroma(frame, grid, &samples, &found.pixels);
  Table hist(256 * 256);
  for (int i = 0; i < 256 * 256; ++i) {
    hist[i] = samples[i] + kBorderWeight * samples[65536 + i];
    found.total += hist[i];
  }
  found.owner = findColours(hist, &found.colours);
  return found;
}

}  // namespace detail

double keyedFraction(const FrameView& frame, const KeyCall& call) {
  const Rect all{0, 0, frame.y.rowSize, frame.y.height};
  if (!rectInside(frame, all)) return 0;
  // |sample - key| < tolerance as one unsigned byte test, sample - low <= span,
  // which the loops below run many samples at a time.
  struct Window {
    std::uint8_t low, span;
    bool empty;
    // Wide enough for any 32-bit tolerance.
    Window(long long key, long long tolerance)
        : low(static_cast<std::uint8_t>(std::clamp(key - tolerance + 1, 0LL, 255LL))),
          span(static_cast<std::uint8_t>(std::clamp(key + tolerance - 1, 0LL, 255LL) - low)),
          empty(tolerance <= 0 || key - tolerance + 1 > 255 || key + tolerance - 1 < 0) {}
    std::uint8_t has(std::uint8_t s) const { return static_cast<std::uint8_t>(s - low) <= span; }
  };
  const Window wy(call.y, call.lumaTolerance), wu(call.u, call.chromaTolerance),
      wv(call.v, call.chromaTolerance);
  if (wy.empty || wu.empty || wv.empty) return 0;
  const int w = frame.y.rowSize, h = frame.y.height, cw = frame.u.rowSize;
  std::vector<std::uint8_t> chroma(cw), wide(static_cast<size_t>(cw) * 2);
  long long keyed = 0;
  for (int cy = 0; cy < frame.u.height; ++cy) {
    const std::uint8_t* ur = frame.u.data + static_cast<std::ptrdiff_t>(cy) * frame.u.pitch;
    const std::uint8_t* vr = frame.v.data + static_cast<std::ptrdiff_t>(cy) * frame.v.pitch;
    for (int x = 0; x < cw; ++x) chroma[x] = wu.has(ur[x]) & wv.has(vr[x]);
    for (int x = 0; x < cw; ++x) wide[2 * x] = wide[2 * x + 1] = chroma[x];
    for (int r = 2 * cy; r < std::min(h, 2 * cy + 2); ++r) {
      const std::uint8_t* yr = frame.y.data + static_cast<std::ptrdiff_t>(r) * frame.y.pitch;
      // Counted in blocks of 255, whose sums fit the byte lanes they run in.
      for (int x0 = 0; x0 < w; x0 += 255) {
        std::uint8_t n = 0;
        for (int x = x0; x < std::min(w, x0 + 255); ++x) n += wide[x] & wy.has(yr[x]);
        keyed += n;
      }
    }
  }
  return double(keyed) / (double(w) * h);
}

std::optional<Suggestion> suggestKey(const FrameView& frame) {
  const Rect all{0, 0, frame.y.rowSize, frame.y.height};
  if (!rectInside(frame, all)) return std::nullopt;
  const FrameSample sample = sampleFrame(frame, 0);
  if (sample.dominant < 0) return std::nullopt;
  const std::optional<ClipKey> k = keyAcrossFrames({sample}, std::nullopt);
  if (!k || !k->frames.front().found) return std::nullopt;
  Suggestion s{};
  // The frame's smallest cover: the widening is for frames between samples.
  s.call = k->holds ? k->cover : k->call;
  s.stats = k->stats;
  s.step = k->step;
  s.backdropFraction = k->frames.front().backdropFraction;
  s.backdropKeyed = k->holds ? kCoverShare : k->frames.front().backdropKeyed;
  s.keyedFraction = keyedFraction(frame, s.call);
  return s;
}

RgbKey rgbForKey(int y, int u, int v, const RgbConverter& convert) {
  const double r0 = y + 1.402 * (v - 128);
  const double g0 = y - 0.344136 * (u - 128) - 0.714136 * (v - 128);
  const double b0 = y + 1.772 * (u - 128);
  const auto clampByte = [](double c) {
    return std::clamp(static_cast<int>(std::lround(c)), 0, 255);
  };
  const int rc = clampByte(r0), gc = clampByte(g0), bc = clampByte(b0);
  RgbKey best{0, false};
  long long bestError = -1;
  int bestSpread = 0;
  // Widen the cube only while no colour converts exactly.
  for (int radius : {2, 5}) {
    for (int r = std::max(0, rc - radius); r <= std::min(255, rc + radius); ++r) {
      for (int g = std::max(0, gc - radius); g <= std::min(255, gc + radius); ++g) {
        for (int b = std::max(0, bc - radius); b <= std::min(255, bc + radius); ++b) {
          const std::uint32_t rgb = static_cast<std::uint32_t>(r << 16 | g << 8 | b);
          const std::array<int, 3> got = convert(rgb);
          const long long dy = got[0] - y, du = got[1] - u, dv = got[2] - v;
          const long long error = dy * dy + du * du + dv * dv;
          const int spread = std::abs(r - rc) + std::abs(g - gc) + std::abs(b - bc);
          if (bestError < 0 || error < bestError || (error == bestError && spread < bestSpread)) {
            best = RgbKey{rgb, error == 0};
            bestError = error;
            bestSpread = spread;
          }
        }
      }
    }
    if (best.exact) break;
  }
  return best;
}

namespace {

std::string callText(const char* name, const std::string& key, const KeyCall& call) {
  char text[96];
  std::snprintf(text, sizeof text, "%s(%s, %d, %d)", name, key.c_str(), call.lumaTolerance,
                call.chromaTolerance);
  return text;
}

std::string yuvKey(const KeyCall& call) {
  return std::to_string(call.y) + ", " + std::to_string(call.u) + ", " + std::to_string(call.v);
}

}  // namespace

std::string maskCallText(const KeyCall& call) {
  return callText(keyFunctionOf(KeyKind::kMask, KeyForm::kYuv)->name, yuvKey(call), call);
}

std::string snapCallText(const KeyCall& call) {
  return callText(keyFunctionOf(KeyKind::kSnap, KeyForm::kYuv)->name, yuvKey(call), call);
}

std::string rgbSnapCallText(const RgbKey& rgb, const KeyCall& call) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "$%06X", static_cast<unsigned>(rgb.rgb & 0xFFFFFF));
  return callText(keyFunctionOf(KeyKind::kSnap, KeyForm::kRgb)->name, hex, call);
}

}  // namespace vantrell::analysis
