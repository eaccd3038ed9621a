#include "bench/key_quality/best_box.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace vantrell::bench {

namespace {

// Every box is tried: each chroma square that meets the values the backdrop
// takes, and for each lowest luma the highest one the subject's share
// allows. The backdrop's counts are kept only over the range its values
// span, each frame's summed in Y, U and V, so that a box's count is a few
// reads.
constexpr int kThreads = 4;

struct Range {
  int low, high;
  int size() const { return high - low + 1; }
};

// The values the backdrop takes in the channel at `shift`.
Range rangeOf(const BoxClip& clip, int shift) {
  Range r{255, 0};
  for (const Values& f : clip.backdrop) {
    for (const auto& [s, n] : f) {
      r.low = std::min<int>(r.low, s >> shift & 255);
      r.high = std::max<int>(r.high, s >> shift & 255);
    }
  }
  return r;
}

// Counts by (Y, U, V), summed over each axis so that a box's count takes
// eight reads; index 0 of each axis is the empty prefix.
class Cube {
 public:
  Cube(Range y, Range u, Range v)
      : y_(y), u_(u), v_(v), counts_(size_t(y.size() + 1) * (u.size() + 1) * (v.size() + 1)) {}
  void add(int y, int u, int v, std::uint32_t n = 1) {
    if (y < y_.low || y > y_.high || u < u_.low || u > u_.high || v < v_.low || v > v_.high) {
      return;
    }
    counts_[at(y - y_.low + 1, u - u_.low + 1, v - v_.low + 1)] += n;
  }
  void cumulate() {
    const int ny = y_.size() + 1, nu = u_.size() + 1, nv = v_.size() + 1;
    for (int a = 1; a < ny; ++a)
      for (int b = 0; b < nu; ++b)
        for (int c = 0; c < nv; ++c) counts_[at(a, b, c)] += counts_[at(a - 1, b, c)];
    for (int a = 0; a < ny; ++a)
      for (int b = 1; b < nu; ++b)
        for (int c = 0; c < nv; ++c) counts_[at(a, b, c)] += counts_[at(a, b - 1, c)];
    for (int a = 0; a < ny; ++a)
      for (int b = 0; b < nu; ++b)
        for (int c = 1; c < nv; ++c) counts_[at(a, b, c)] += counts_[at(a, b, c - 1)];
  }
  // The pixels with Y <= y (clamped to the range) inside the chroma square
  // [u0, u1] x [v0, v1].
  long long below(int y, int u0, int u1, int v0, int v1) const {
    const int a = std::clamp(y - y_.low + 1, 0, y_.size());
    const int b0 = std::clamp(u0 - u_.low, 0, u_.size()),
              b1 = std::clamp(u1 - u_.low + 1, 0, u_.size());
    const int c0 = std::clamp(v0 - v_.low, 0, v_.size()),
              c1 = std::clamp(v1 - v_.low + 1, 0, v_.size());
    if (b1 <= b0 || c1 <= c0) return 0;
    return static_cast<long long>(counts_[at(a, b1, c1)]) - counts_[at(a, b0, c1)] -
           counts_[at(a, b1, c0)] + counts_[at(a, b0, c0)];
  }

 private:
  size_t at(int a, int b, int c) const {
    return (size_t(a) * (u_.size() + 1) + b) * (v_.size() + 1) + c;
  }
  Range y_, u_, v_;
  std::vector<std::uint32_t> counts_;
};

struct Best {
  double worst = -1, all = -1;
  long long subject = 0;
  KeyCall call{};
  bool better(double w, double a, long long s) const {
    if (w != worst) return w > worst;
    if (a != all) return a > all;
    return s < subject;
  }
};

BoxFound found(const BoxClip& clip, const Best& b) {
  return BoxFound{b.call, b.worst,
                  clip.subjectPixels ? double(b.subject) / double(clip.subjectPixels) : 0.0};
}

Values valuesOf(std::vector<std::uint32_t>* samples) {
  std::sort(samples->begin(), samples->end());
  Values out;
  for (const std::uint32_t s : *samples) {
    if (out.empty() || out.back().first != s) out.emplace_back(s, 0);
    ++out.back().second;
  }
  return out;
}

bool keys(const KeyCall& c, std::uint32_t s) {
  const auto within = [](int x, int k, int t) { return x - k < t && k - x < t; };
  return within(int(s >> 16), c.y, c.lumaTolerance) &&
         within(int(s >> 8 & 255), c.u, c.chromaTolerance) &&
         within(int(s & 255), c.v, c.chromaTolerance);
}

// The counts a search reads: of the pixels `without` does not key, the rest
// already keyed by it (`base`, a frame each) and its share of the subject.
struct Counts {
  Range y{0, 0}, u{0, 0}, v{0, 0};  // of the backdrop's values
  std::vector<Cube> backdrop;
  Cube subject{{0, 255}, {0, 255}, {0, 255}};
  std::vector<long long> base;
  long long subjectBase = 0;
};

Counts countsOf(const BoxClip& clip, const KeyCall* without) {
  Counts out;
  out.y = rangeOf(clip, 16);
  out.u = rangeOf(clip, 8);
  out.v = rangeOf(clip, 0);
  for (const Values& f : clip.backdrop) {
    Cube cube(out.y, out.u, out.v);
    long long keyed = 0;
    for (const auto& [s, n] : f) {
      if (without && keys(*without, s)) {
        keyed += n;
      } else {
        cube.add(s >> 16, s >> 8 & 255, s & 255, n);
      }
    }
    cube.cumulate();
    out.backdrop.push_back(std::move(cube));
    out.base.push_back(keyed);
  }
  for (const auto& [s, n] : clip.subject) {
    if (without && keys(*without, s)) {
      out.subjectBase += n;
    } else {
      out.subject.add(s >> 16, s >> 8 & 255, s & 255, n);
    }
  }
  out.subject.cumulate();
  return out;
}

// The best box of each allowance of the subject's pixels that `fits`, over
// chroma squares centred at U values u0, u0 + stride, ...
void search(const BoxClip& clip, const Counts& counts, const std::vector<long long>& allowed,
            const std::function<bool(const KeyCall&)>& fits, int u0, int stride,
            std::vector<Best>* best) {
  const size_t frames = counts.backdrop.size();
  std::vector<std::vector<long long>> in(frames, std::vector<long long>(257));
  std::vector<long long> subject(257);
  long long base = 0;
  for (const long long n : counts.base) base += n;
  const int widest = std::max(counts.u.size(), counts.v.size()) + 1;
  // The pixels with luma at most y, by in[f] and subject.
  const auto upTo = [](const std::vector<long long>& c, int y) {
    return c[std::clamp(y, -1, 255) + 1];
  };
  // A square wider than the backdrop's values may lie off their middle,
  // away from the subject's on one side.
  for (int ct = 1; ct <= widest; ++ct) {
    const int lowU = std::max(0, counts.u.low - ct + 1),
              highU = std::min(255, counts.u.high + ct - 1);
    const int lowV = std::max(0, counts.v.low - ct + 1),
              highV = std::min(255, counts.v.high + ct - 1);
    for (int ku = lowU + u0; ku <= highU; ku += stride) {
      for (int kv = lowV; kv <= highV; ++kv) {
        const int ul = ku - ct + 1, uh = ku + ct - 1, vl = kv - ct + 1, vh = kv + ct - 1;
        for (size_t f = 0; f < frames; ++f) {
          for (int y = counts.y.low - 1; y <= counts.y.high; ++y) {
            in[f][y + 1] = counts.backdrop[f].below(y, ul, uh, vl, vh);
          }
          std::fill(in[f].begin() + counts.y.high + 2, in[f].end(), in[f][counts.y.high + 1]);
        }
        for (int y = -1; y < 256; ++y) subject[y + 1] = counts.subject.below(y, ul, uh, vl, vh);
        for (size_t k = 0; k < allowed.size(); ++k) {
          const long long room = allowed[k] - counts.subjectBase;
          if (room < 0) continue;
          int b = -1;
          // From one below the backdrop's lowest luma too: a span's parity
          // may need it.
          for (int a = std::max(-1, counts.y.low - 1); a <= counts.y.high; ++a) {
            b = std::max(b, a - 1);
            while (b < 255 && upTo(subject, b + 1) - upTo(subject, a - 1) <= room) ++b;
            if (b < a) continue;
            // A luma span of odd width needs a key between two values: the
            // box keys one less, or one past 255 where nothing lies.
            int top = b;
            if ((top - a) % 2) top = b == 255 ? 256 : b - 1;
            // Of the boxes from a that key as much backdrop, the least keys
            // the least subject: none above the backdrop's highest luma, nor
            // over lumas where no frame's backdrop lies.
            if (top > counts.y.high) top -= (top - counts.y.high) / 2 * 2;
            while (top - 2 >= a && std::all_of(in.begin(), in.end(), [&](const auto& n) {
                     return upTo(n, top) == upTo(n, top - 2);
                   })) {
              top -= 2;
            }
            if (a + top < 0) continue;
            const KeyCall call{(a + top) / 2, ku, kv, (top - a) / 2 + 1, ct};
            if (fits && !fits(call)) continue;
            double worst = 1, all = double(base);
            for (size_t f = 0; f < frames; ++f) {
              const long long n = upTo(in[f], top) - upTo(in[f], a - 1);
              all += double(n);
              worst = std::min(worst, double(counts.base[f] + n) / double(clip.backdropPixels[f]));
            }
            all /= double(clip.allBackdrop);
            const long long s = counts.subjectBase + upTo(subject, top) - upTo(subject, a - 1);
            if ((*best)[k].better(worst, all, s)) (*best)[k] = Best{worst, all, s, call};
          }
        }
      }
    }
  }
}

// The best box of each allowance, searched on kThreads threads.
std::vector<Best> searchAll(const BoxClip& clip, const Counts& counts,
                            const std::vector<long long>& allowed,
                            const std::function<bool(const KeyCall&)>& fits = {}) {
  std::vector<std::vector<Best>> found(kThreads, std::vector<Best>(allowed.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { search(clip, counts, allowed, fits, t, kThreads, &found[t]); });
  }
  for (auto& t : threads) t.join();
  std::vector<Best> out(allowed.size());
  for (size_t k = 0; k < allowed.size(); ++k) {
    for (const auto& f : found) {
      if (out[k].better(f[k].worst, f[k].all, f[k].subject)) out[k] = f[k];
    }
  }
  return out;
}

bool inside(const KeyCall& box, int y, int u, int v) {
  return keys(box, std::uint32_t(y) << 16 | u << 8 | v);
}

}  // namespace

void BoxClip::add(const std::vector<std::uint8_t>& frame, int width, int height,
                  const std::vector<std::uint8_t>& trimap) {
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  std::vector<std::uint32_t> samples, sure;
  for (int r = 0; r < height; ++r) {
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(r) * width + x;
      if (trimap[i] >= kSureBackdrop && trimap[i] <= kSureSubject) continue;
      const size_t c = size_t(width) * height + size_t(r / 2) * cw + x / 2;
      const std::uint32_t value =
          std::uint32_t(frame[i]) << 16 | frame[c] << 8 | frame[c + size_t(cw) * ch];
      (trimap[i] > kSureSubject ? sure : samples).push_back(value);
    }
  }
  if (!sure.empty()) {
    // The subject's values merged into the clip's so far.
    const Values more = valuesOf(&sure);
    Values merged;
    size_t i = 0, j = 0;
    while (i < subject.size() || j < more.size()) {
      if (j == more.size() || (i < subject.size() && subject[i].first < more[j].first)) {
        merged.push_back(subject[i++]);
      } else if (i == subject.size() || more[j].first < subject[i].first) {
        merged.push_back(more[j++]);
      } else {
        merged.emplace_back(subject[i].first, subject[i].second + more[j].second);
        ++i;
        ++j;
      }
    }
    subject = std::move(merged);
    subjectPixels += static_cast<long long>(sure.size());
  }
  if (samples.empty()) return;
  backdropPixels.push_back(static_cast<long long>(samples.size()));
  allBackdrop += static_cast<long long>(samples.size());
  backdrop.push_back(valuesOf(&samples));
}

std::vector<BoxFound> bestBoxes(const BoxClip& clip, const std::vector<double>& shares) {
  if (clip.backdrop.empty()) return std::vector<BoxFound>(shares.size());
  std::vector<long long> allowed;
  for (const double s : shares) {
    allowed.push_back(static_cast<long long>(s * double(clip.subjectPixels)));
  }
  std::vector<BoxFound> out;
  for (const Best& b : searchAll(clip, countsOf(clip, nullptr), allowed)) {
    out.push_back(found(clip, b));
  }
  return out;
}

ChainFound bestChain(const BoxClip& clip, double share) {
  ChainFound out;
  if (clip.backdrop.empty()) return out;
  const long long allowed = static_cast<long long>(share * double(clip.subjectPixels));
  const Counts all = countsOf(clip, nullptr);
  Best best;
  for (const double part : {0.0, 0.25, 0.5, 0.75, 1.0}) {
    KeyCall mask = searchAll(clip, all, {static_cast<long long>(part * double(allowed))})[0].call;
    KeyCall snap{};
    Best pair;
    for (int turn = 0; turn < 2; ++turn) {
      const Counts besideMask = countsOf(clip, &mask);
      if (besideMask.subjectBase > allowed) break;
      const Best withSnap = searchAll(clip, besideMask, {allowed}, [&](const KeyCall& c) {
        return inside(mask, c.y, c.u, c.v);
      })[0];
      if (withSnap.worst < 0) break;
      snap = withSnap.call;
      pair = withSnap;
      const Counts besideSnap = countsOf(clip, &snap);
      const Best withMask = searchAll(clip, besideSnap, {allowed}, [&](const KeyCall& c) {
        return inside(c, snap.y, snap.u, snap.v);
      })[0];
      if (withMask.worst < 0 || !withMask.better(pair.worst, pair.all, pair.subject)) break;
      mask = withMask.call;
      pair = withMask;
    }
    if (pair.worst >= 0 && best.better(pair.worst, pair.all, pair.subject)) {
      best = pair;
      const BoxFound f = found(clip, pair);
      out = ChainFound{snap, mask, f.worstBackdrop, f.subject};
    }
  }
  return out;
}

}  // namespace vantrell::bench
