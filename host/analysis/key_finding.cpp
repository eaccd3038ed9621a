#include "host/analysis/key_finding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vantrell::analysis {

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
// The suggestion finds the backdrop in chroma alone, since light falls off
// across a backdrop in luma while its hue stays: a histogram of U and V over
// the frame's chroma samples, where samples in the border band (the outer
// eighth of each side) weigh 4 and the rest 1. A backdrop fills the frame's
// edges and the subject stands in the middle, so the weight lets a backdrop
// seen mostly around a large subject still win over it. The histogram is
// smoothed over 5x5 values, so noise does not split a backdrop's peak. The
// backdrop is the connected set of histogram values around the highest peak
// that reach 2% of it; the valleys between colours are far lower.
//
// A backdrop is dominant when it is a colour, at least 24 away from grey in U
// or V (a chroma key cannot tell a grey, white or black backdrop from the
// shadows and highlights of the subject), and when it holds at least 40% of
// the weighted histogram. A natural scene spreads over many colours and has
// no such peak.
namespace {

constexpr double kLowPercentile = 0.5;
constexpr double kHighPercentile = 99.5;
constexpr int kBorderWeight = 4;
constexpr int kBorderShare = 8;  // the band is 1/8 of each side
constexpr int kSmoothRadius = 2;
constexpr double kClusterFloor = 0.02;
constexpr int kMinColourfulness = 24;
constexpr double kMinDominance = 0.40;

using Histogram = std::array<long long, 256>;

struct ChannelHistograms {
  Histogram y{}, u{}, v{};
  long long n = 0;
};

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

}  // namespace

bool rectInside(const FrameView& frame, Rect r) {
  return r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && r.x <= frame.y.width - r.width &&
         r.y <= frame.y.height - r.height;
}

RegionStats regionStats(const FrameView& frame, Rect r) {
  ChannelHistograms h;
  forEachChromaRun(frame, r, [&](const std::uint8_t* yr, int x0, int x1, int u, int v) {
    for (int x = x0; x < x1; ++x) ++h.y[yr[x]];
    h.u[u] += x1 - x0;
    h.v[v] += x1 - x0;
    h.n += x1 - x0;
  });
  return statsOf(h);
}

KeyCall keyForRegion(const FrameView& frame, Rect r) {
  ChannelHistograms h;
  forEachChromaRun(frame, r, [&](const std::uint8_t* yr, int x0, int x1, int u, int v) {
    for (int x = x0; x < x1; ++x) ++h.y[yr[x]];
    h.u[u] += x1 - x0;
    h.v[v] += x1 - x0;
    h.n += x1 - x0;
  });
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

double keyedFraction(const FrameView& frame, const KeyCall& call) {
  const Rect all{0, 0, frame.y.width, frame.y.height};
  if (!rectInside(frame, all)) return 0;
  long long keyed = 0;
  const auto within = [](int sample, int key, int tolerance) {
    const int d = sample - key;
    return d < tolerance && -d < tolerance;
  };
  forEachChromaRun(frame, all, [&](const std::uint8_t* yr, int x0, int x1, int u, int v) {
    if (!within(u, call.u, call.chromaTolerance) || !within(v, call.v, call.chromaTolerance)) {
      return;
    }
    for (int x = x0; x < x1; ++x) keyed += within(yr[x], call.y, call.lumaTolerance);
  });
  return double(keyed) / (double(all.width) * all.height);
}

std::optional<Suggestion> suggestKey(const FrameView& frame) {
  const Rect all{0, 0, frame.y.width, frame.y.height};
  if (!rectInside(frame, all)) return std::nullopt;

  // Weighted chroma histogram, one entry per chroma sample.
  std::vector<long long> hist(256 * 256, 0);
  const int cw = frame.u.width, ch = frame.u.height;
  const int bandX = std::max(1, cw / kBorderShare), bandY = std::max(1, ch / kBorderShare);
  for (int y = 0; y < ch; ++y) {
    const std::uint8_t* ur = frame.u.data + static_cast<std::ptrdiff_t>(y) * frame.u.pitch;
    const std::uint8_t* vr = frame.v.data + static_cast<std::ptrdiff_t>(y) * frame.v.pitch;
    const bool bandRow = y < bandY || y >= ch - bandY;
    for (int x = 0; x < cw; ++x) {
      const bool band = bandRow || x < bandX || x >= cw - bandX;
      hist[ur[x] * 256 + vr[x]] += band ? kBorderWeight : 1;
    }
  }
  long long total = 0;
  for (long long c : hist) total += c;

  // 5x5 box smoothing, separable.
  std::vector<long long> rows(256 * 256, 0), smooth(256 * 256, 0);
  for (int u = 0; u < 256; ++u) {
    for (int v = 0; v < 256; ++v) {
      long long s = 0;
      for (int d = -kSmoothRadius; d <= kSmoothRadius; ++d) {
        if (v + d >= 0 && v + d < 256) s += hist[u * 256 + v + d];
      }
      rows[u * 256 + v] = s;
    }
  }
  int peak = 0;
  for (int u = 0; u < 256; ++u) {
    for (int v = 0; v < 256; ++v) {
      long long s = 0;
      for (int d = -kSmoothRadius; d <= kSmoothRadius; ++d) {
        if (u + d >= 0 && u + d < 256) s += rows[(u + d) * 256 + v];
      }
      smooth[u * 256 + v] = s;
      if (s > smooth[peak]) peak = u * 256 + v;
    }
  }
  const int peakU = peak / 256, peakV = peak % 256;
  if (std::max(distance(peakU, 128), distance(peakV, 128)) < kMinColourfulness) {
    return std::nullopt;
  }

  // The peak's connected set of values at or above the floor.
  std::vector<std::uint8_t> inCluster(256 * 256, 0);
  const long long floor = std::max(1LL, static_cast<long long>(kClusterFloor * smooth[peak]));
  std::vector<int> stack{peak};
  inCluster[peak] = 1;
  long long clusterWeight = 0;
  while (!stack.empty()) {
    const int at = stack.back();
    stack.pop_back();
    clusterWeight += hist[at];
    const int u = at / 256, v = at % 256;
    for (int du = -1; du <= 1; ++du) {
      for (int dv = -1; dv <= 1; ++dv) {
        const int nu = u + du, nv = v + dv;
        if (nu < 0 || nu > 255 || nv < 0 || nv > 255) continue;
        const int next = nu * 256 + nv;
        if (inCluster[next] || smooth[next] < floor) continue;
        inCluster[next] = 1;
        stack.push_back(next);
      }
    }
  }
  if (double(clusterWeight) < kMinDominance * double(total)) return std::nullopt;

  ChannelHistograms h;
  forEachChromaRun(frame, all, [&](const std::uint8_t* yr, int x0, int x1, int u, int v) {
    if (!inCluster[u * 256 + v]) return;
    for (int x = x0; x < x1; ++x) ++h.y[yr[x]];
    h.u[u] += x1 - x0;
    h.v[v] += x1 - x0;
    h.n += x1 - x0;
  });
  const Key k = keyOf(h);
  // One pass serves the fit, over the backdrop, and the keyed fraction, over
  // every pixel.
  DistanceHistogram backdrop, everything;
  forEachChromaRun(frame, all, [&](const std::uint8_t* yr, int x0, int x1, int u, int v) {
    const int dc = std::max(distance(u, k.u), distance(v, k.v));
    const bool member = inCluster[u * 256 + v];
    for (int x = x0; x < x1; ++x) {
      const int dy = distance(yr[x], k.y);
      everything.add(dy, dc);
      if (member) backdrop.add(dy, dc);
    }
  });
  Suggestion s{};
  s.call = KeyCall{k.y, k.u, k.v, 1, 1};
  chooseTolerances(backdrop.cumulative(), backdrop.n, &s.call.lumaTolerance,
                   &s.call.chromaTolerance);
  s.stats = statsOf(h);
  const std::vector<long long> cum = everything.cumulative();
  s.keyedFraction = double(cum[(s.call.lumaTolerance - 1) * 256 + s.call.chromaTolerance - 1]) /
                    double(everything.n);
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
  return callText("Vantrell", yuvKey(call), call);
}

std::string snapCallText(const KeyCall& call) {
  return callText("Osmerin", yuvKey(call), call);
}

std::string rgbSnapCallText(const RgbKey& rgb, const KeyCall& call) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "$%06X", static_cast<unsigned>(rgb.rgb & 0xFFFFFF));
  return callText("RGBOsmerin", hex, call);
}

}  // namespace vantrell::analysis
