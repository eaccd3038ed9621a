// The best single mask call for a clip, found by search against its trimap,
// for bench/key_quality/run.sh:
//   key_quality_best_box CLIP TRIMAP SHARE...
// CLIP is 4:2:0 YUV4MPEG2, TRIMAP monochrome YUV4MPEG2 of its size ('-':
// standard input). For each SHARE (e.g. 0.001) it prints the call that keys
// the most of the worst frame's sure backdrop (then of all frames') while
// keying at most that share of the sure subject, as
// "SHARE Y U V LT CT BACKDROP SUBJECT": what one box can do at best, beside
// which the program's own call is judged.
//
// Every box is tried: each chroma square about the values the backdrop
// takes, and for each lowest luma the highest one the subject's share
// allows. The backdrop's counts are kept only over the range its values
// span, each frame's summed in Y, U and V, so that a box's count is a few
// reads.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/key_quality/trimap_score.h"

namespace {

using namespace vantrell::bench;

constexpr int kThreads = 4;

struct Range {
  int low, high;
  int size() const { return high - low + 1; }
};

Range rangeOf(const std::vector<long long>& h) {
  Range r{0, 255};
  while (r.low < 255 && h[r.low] == 0) ++r.low;
  while (r.high > r.low && h[r.high] == 0) --r.high;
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

struct Clip {
  std::vector<Cube> backdrop;  // a frame each, of those that hold any
  std::vector<long long> backdropPixels;
  Cube subject{{0, 255}, {0, 255}, {0, 255}};
  long long subjectPixels = 0, allBackdrop = 0;
  Range y{0, 0}, u{0, 0}, v{0, 0};
};

Clip readClip(const std::string& clipPath, const std::string& trimapPath) {
  Y4mStream clip(clipPath), trimap(trimapPath);
  if (clip.width() != trimap.width() || clip.height() != trimap.height() || !trimap.mono() ||
      clip.mono()) {
    throw std::runtime_error("the trimap is not a mono stream of the clip's size");
  }
  const int w = clip.width(), h = clip.height(), cw = (w + 1) / 2, ch = (h + 1) / 2;
  // The frames are read once: each frame's values and their counts kept until
  // the range is known.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> frames;
  std::vector<std::vector<long long>> hist(3, std::vector<long long>(256));
  Clip out;
  std::vector<std::uint8_t> frame, map;
  std::vector<std::uint32_t> subject;
  while (clip.next(&frame)) {
    if (!trimap.next(&map)) throw std::runtime_error("the trimap has fewer frames than the clip");
    std::vector<std::uint32_t> samples;
    for (int r = 0; r < h; ++r) {
      for (int x = 0; x < w; ++x) {
        const size_t i = size_t(r) * w + x;
        if (map[i] >= kSureBackdrop && map[i] <= kSureSubject) continue;
        const size_t c = size_t(w) * h + size_t(r / 2) * cw + x / 2;
        const int y = frame[i], u = frame[c], v = frame[c + size_t(cw) * ch];
        if (map[i] > kSureSubject) {
          out.subject.add(y, u, v);
          ++out.subjectPixels;
          continue;
        }
        samples.push_back(std::uint32_t(y) << 16 | u << 8 | v);
        ++hist[0][y];
        ++hist[1][u];
        ++hist[2][v];
      }
    }
    if (samples.empty()) continue;
    std::sort(samples.begin(), samples.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> values;
    for (const std::uint32_t s : samples) {
      if (values.empty() || values.back().first != s) values.emplace_back(s, 0);
      ++values.back().second;
    }
    out.backdropPixels.push_back(static_cast<long long>(samples.size()));
    out.allBackdrop += static_cast<long long>(samples.size());
    frames.push_back(std::move(values));
  }
  if (frames.empty()) throw std::runtime_error("no sure backdrop");
  out.y = rangeOf(hist[0]);
  out.u = rangeOf(hist[1]);
  out.v = rangeOf(hist[2]);
  for (auto& f : frames) {
    Cube cube(out.y, out.u, out.v);
    for (const auto& [s, n] : f) cube.add(s >> 16, s >> 8 & 255, s & 255, n);
    f = {};
    cube.cumulate();
    out.backdrop.push_back(std::move(cube));
  }
  out.subject.cumulate();
  return out;
}

// The best box of each allowance, over chroma squares centred at U values
// u0, u0 + stride, ...
void search(const Clip& clip, const std::vector<long long>& allowed, int u0, int stride,
            std::vector<Best>* best) {
  const size_t frames = clip.backdrop.size();
  std::vector<std::vector<long long>> in(frames, std::vector<long long>(257));
  std::vector<long long> subject(257);
  const int widest = std::max(clip.u.size(), clip.v.size()) + 1;
  for (int ku = clip.u.low + u0; ku <= clip.u.high; ku += stride) {
    for (int kv = clip.v.low; kv <= clip.v.high; ++kv) {
      for (int ct = 1; ct <= widest; ++ct) {
        const int ul = ku - ct + 1, uh = ku + ct - 1, vl = kv - ct + 1, vh = kv + ct - 1;
        // in[f][y + 1]: frame f's backdrop with luma at most y in the square.
        for (size_t f = 0; f < frames; ++f) {
          for (int y = clip.y.low - 1; y <= clip.y.high; ++y) {
            in[f][y + 1] = clip.backdrop[f].below(y, ul, uh, vl, vh);
          }
          std::fill(in[f].begin() + clip.y.high + 2, in[f].end(), in[f][clip.y.high + 1]);
        }
        for (int y = -1; y < 256; ++y) subject[y + 1] = clip.subject.below(y, ul, uh, vl, vh);
        for (size_t k = 0; k < allowed.size(); ++k) {
          int b = -1;
          for (int a = clip.y.low; a <= clip.y.high; ++a) {
            b = std::max(b, a - 1);
            while (b < 255 && subject[b + 2] - subject[a] <= allowed[k]) ++b;
            if (b < a) continue;
            // A luma span of odd width needs a key between two values: the
            // box keys one less, or one past 255 where nothing lies.
            int top = b;
            if ((top - a) % 2) top = b == 255 ? 256 : b - 1;
            const int hi = std::min(top, 255);
            double worst = 1, all = 0;
            for (size_t f = 0; f < frames; ++f) {
              const long long n = in[f][hi + 1] - in[f][a];
              all += double(n);
              worst = std::min(worst, double(n) / double(clip.backdropPixels[f]));
            }
            all /= double(clip.allBackdrop);
            const long long s = subject[hi + 1] - subject[a];
            if ((*best)[k].better(worst, all, s)) {
              (*best)[k] =
                  Best{worst, all, s, KeyCall{(a + top) / 2, ku, kv, (top - a) / 2 + 1, ct}};
            }
          }
        }
      }
    }
  }
}

int run(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: key_quality_best_box CLIP TRIMAP SHARE...\n");
    return 2;
  }
  const Clip clip = readClip(argv[1], argv[2]);
  std::vector<double> shares;
  std::vector<long long> allowed;
  for (int i = 3; i < argc; ++i) {
    shares.push_back(std::atof(argv[i]));
    allowed.push_back(static_cast<long long>(shares.back() * double(clip.subjectPixels)));
  }
  std::vector<std::vector<Best>> found(kThreads, std::vector<Best>(shares.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { search(clip, allowed, t, kThreads, &found[t]); });
  }
  for (auto& t : threads) t.join();
  for (size_t k = 0; k < shares.size(); ++k) {
    Best best;
    for (const auto& f : found) {
      if (best.better(f[k].worst, f[k].all, f[k].subject)) best = f[k];
    }
    const KeyCall& c = best.call;
    std::printf("%g %d %d %d %d %d %.6f %.6f\n", shares[k], c.y, c.u, c.v, c.lumaTolerance,
                c.chromaTolerance, best.worst,
                clip.subjectPixels ? double(best.subject) / double(clip.subjectPixels) : 0.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "key_quality_best_box: %s\n", e.what());
    return 1;
  }
}
