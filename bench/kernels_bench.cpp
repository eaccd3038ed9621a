// Each kernel path on 1920x1080 and 3840x2160 frames of green-screen content
// (most blocks match the key) and of worst-case content (every block passes the
// chroma test and its luma votes at random), beside memcpy of the whole frame,
// in two cases: one frame pair run again and again (in_cache: both frames of a
// 4K pair, 25 MB, fit a 32 MB last-level cache), and a set of pairs four times
// the size of the last-level cache, each run on a pair none of the last runs
// touched (beyond_cache: every byte comes from memory and goes back to it).
// The counter x_memcpy is the kernel's time over memcpy's time on the same
// kind of buffers, the two run in turn in the same benchmark; a kernel's Time
// column is its own, its CPU column includes the memcpy runs.
//
// Neither side uses streaming stores at these sizes (glibc's memcpy starts them
// from its non_temporal_threshold, hundreds of MB where the cache is large; the
// kernels never do). What memcpy has and the mask has not is the order: memcpy
// walks each plane from end to end, the mask walks a row pair of luma with its
// chroma row from each of the source and the destination, eight streams at
// once. memcpy_in_mask_order copies the frame in that order, row by row: the
// floor of the mask's order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filters/kernels/kernels.h"
#include "tests/support/test_frames.h"

namespace vantrell::kernels {
namespace {

using testing::FrameShape;
using testing::TestFrame;

// A host-like frame: rows 64-byte aligned, pitches a multiple of 64.
FrameShape hostLike(int width, int height) {
  FrameShape shape{width, height, (width + 63) & ~63, ((width + 1) / 2 + 63) & ~63};
  shape.lead = {64, 64, 64};
  return shape;
}

// A green-screen key and its usual tolerances.
constexpr KeyColourSettings kKey{145, 54, 34, 24, 12};

enum class Content { GreenScreen, WorstCase };

const char* contentName(Content c) {
  return c == Content::GreenScreen ? "greenscreen" : "worst";
}

int clampByte(int v) {
  return std::clamp(v, 0, 255);
}

// Green screen: the key with a little noise, and a subject (an ellipse of
// about a fifth of the frame) in colours far from it.
// Worst case: chroma inside the tolerance everywhere and each luma sample
// inside or outside it at random, so every block votes and the counts vary.
void fill(const TestFrame& frame, Content content) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-6, 6), small(-3, 3), coin(0, 1), lumaOff(0, 40);
  const MutableFrame f = frame.view();
  const int w = f.y.rowSize, h = f.y.height;
  auto inSubject = [&](int x, int y) {
    const double dx = (x - 0.5 * w) / (0.25 * w), dy = (y - 0.55 * h) / (0.45 * h);
    return dx * dx + dy * dy < 1.0;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int v;
      if (content == Content::GreenScreen) {
        v = inSubject(x, y) ? 40 + (x * 7 + y * 3) % 180 : kKey.keyY + noise(random);
      } else {
        v = coin(random) ? kKey.keyY + small(random) : kKey.keyY + 24 + lumaOff(random);
      }
      f.y.data[y * f.y.pitch + x] = static_cast<uint8_t>(clampByte(v));
    }
  }
  for (int y = 0; y < f.u.height; ++y) {
    for (int x = 0; x < f.u.rowSize; ++x) {
      const bool subject = content == Content::GreenScreen && inSubject(2 * x, 2 * y);
      const int u = subject ? 110 + (x + y) % 40 : kKey.keyU + small(random);
      const int v = subject ? 130 + (x * 3 + y) % 40 : kKey.keyV + small(random);
      f.u.data[y * f.u.pitch + x] = static_cast<uint8_t>(clampByte(u));
      f.v.data[y * f.v.pitch + x] = static_cast<uint8_t>(clampByte(v));
    }
  }
}

using Clock = std::chrono::steady_clock;

enum class Cache { In, Beyond };

const char* cacheName(Cache c) {
  return c == Cache::In ? "in_cache" : "beyond_cache";
}

// The largest last-level cache the library reports; 32 MB when it reports none.
size_t lastLevelCacheBytes() {
  size_t bytes = 0;
  int level = 0;
  for (const auto& c : benchmark::CPUInfo::Get().caches) {
    if (c.type == "Instruction" || c.level < level) continue;
    if (c.level > level) bytes = 0;
    level = c.level;
    bytes = std::max(bytes, static_cast<size_t>(c.size));
  }
  return bytes ? bytes : size_t{32} << 20;
}

// Frame pairs of one shape and content: one pair in cache, or enough pairs to
// span four times the last-level cache.
struct FramePairs {
  std::vector<std::unique_ptr<TestFrame>> a, b;
  FramePairs(int w, int h, Content content, Cache cache) {
    const TestFrame probe(hostLike(w, h));
    const size_t pairBytes = 2 * probe.spanBytes();
    const size_t count =
        cache == Cache::In ? 1 : std::max<size_t>(4, 4 * lastLevelCacheBytes() / pairBytes + 1);
    for (size_t i = 0; i < count; ++i) {
      a.emplace_back(std::make_unique<TestFrame>(hostLike(w, h)));
      b.emplace_back(std::make_unique<TestFrame>(hostLike(w, h)));
      // The same content in each pair, drawn once.
      if (i == 0)
        fill(*a.back(), content);
      else
        a.back()->copyFrom(*a.front());
      b.back()->copyFrom(*a.back());
    }
  }
  size_t size() const { return a.size(); }
};

// Each iteration runs the kernel on one pair and memcpy of a whole frame on
// the same or another pair, and times both. In cache: memcpy twice on the same
// buffers, the second timed, so both the kernel and the timed memcpy run right
// after a memcpy and a slow kernel does not leave the timed memcpy a cache that
// the machine's other work has emptied meanwhile. Beyond the cache: the kernel
// on pair i, memcpy on the pair half the set away, so that each meets a pair
// untouched for at least half the set's runs. The benchmark's time is the
// kernel's; x_memcpy is the ratio of the two sums.
template <typename Kernel>
void runAgainstMemcpy(benchmark::State& state, Kernel kernel, FramePairs& pairs) {
  double kernelSeconds = 0, copySeconds = 0;
  const size_t n = pairs.size();
  size_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    kernel(*pairs.a[i], *pairs.b[i]);
    benchmark::ClobberMemory();
    const double k = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t c = (i + n / 2) % n;
    if (n == 1) {
      pairs.b[c]->copyFrom(*pairs.a[c]);
      benchmark::ClobberMemory();
    }
    const auto copyStart = Clock::now();
    pairs.b[c]->copyFrom(*pairs.a[c]);
    benchmark::ClobberMemory();
    copySeconds += std::chrono::duration<double>(Clock::now() - copyStart).count();
    kernelSeconds += k;
    state.SetIterationTime(k);
    i = (i + 1) % n;
  }
  state.counters["x_memcpy"] = kernelSeconds / copySeconds;
  state.counters["pairs"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pairs.a[0]->spanBytes()));
}

void memcpyBench(benchmark::State& state, int w, int h, Cache cache) {
  FramePairs pairs(w, h, Content::GreenScreen, cache);
  size_t i = 0;
  for (auto _ : state) {
    pairs.b[i]->copyFrom(*pairs.a[i]);
    benchmark::ClobberMemory();
    i = (i + 1) % pairs.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pairs.a[0]->spanBytes()));
}

// memcpy in the mask's order: per row pair, both luma rows and the chroma row
// of each plane, from the source to the destination. The mask's floor for its
// order of the bytes, beside memcpy's plane after plane.
void rowPairCopy(const TestFrame& from, TestFrame& to) {
  const ConstFrame a = from.constView();
  const MutableFrame b = to.view();
  for (int c = 0; 2 * c < a.y.height; ++c) {
    for (int r = 2 * c; r < 2 * c + 2 && r < a.y.height; ++r) {
      std::memcpy(b.y.data + r * b.y.pitch, a.y.data + r * a.y.pitch, a.y.rowSize);
    }
    std::memcpy(b.u.data + c * b.u.pitch, a.u.data + c * a.u.pitch, a.u.rowSize);
    std::memcpy(b.v.data + c * b.v.pitch, a.v.data + c * a.v.pitch, a.v.rowSize);
  }
}

void rowPairCopyBench(benchmark::State& state, int w, int h, Cache cache) {
  FramePairs pairs(w, h, Content::GreenScreen, cache);
  runAgainstMemcpy(state, rowPairCopy, pairs);
}

void maskBench(benchmark::State& state, KernelSet kernels, int w, int h, Content content,
               Cache cache) {
  FramePairs pairs(w, h, content, cache);
  runAgainstMemcpy(
      state,
      [&](TestFrame& src, TestFrame& dst) { kernels.mask(src.constView(), dst.view(), kKey); },
      pairs);
}

// In place, without restoring the frame: after the first pass every block
// keeps its vote (snapped samples stay inside the tolerance, and chroma only
// moves towards the key), so each pass does the same work. The memcpy copies
// the frame into the pair's other one, which the snap never reads.
void snapBench(benchmark::State& state, KernelSet kernels, int w, int h, Content content,
               Cache cache) {
  FramePairs pairs(w, h, content, cache);
  runAgainstMemcpy(
      state, [&](TestFrame& frame, TestFrame&) { kernels.snap(frame.view(), kKey); }, pairs);
}

void registerAll() {
  const std::pair<int, int> sizes[] = {{1920, 1080}, {3840, 2160}};
  for (Cache cache : {Cache::In, Cache::Beyond}) {
    for (const auto& [w, h] : sizes) {
      const std::string size = std::to_string(w) + "x" + std::to_string(h);
      const std::string where = std::string("/") + cacheName(cache);
      benchmark::RegisterBenchmark(("memcpy/" + size + where).c_str(), memcpyBench, w, h, cache)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("memcpy_in_mask_order/" + size + where).c_str(),
                                   rowPairCopyBench, w, h, cache)
          ->Unit(benchmark::kMicrosecond)
          ->UseManualTime();
      for (Content content : {Content::GreenScreen, Content::WorstCase}) {
        for (KernelPath path : builtPaths()) {
          if (!cpuSupports(path)) continue;
          const KernelSet kernels = kernelsFor(path);
          const std::string tail =
              std::string("/") + pathName(path) + "/" + size + "/" + contentName(content) + where;
          benchmark::RegisterBenchmark(("mask" + tail).c_str(), maskBench, kernels, w, h, content,
                                       cache)
              ->Unit(benchmark::kMicrosecond)
              ->UseManualTime();
          benchmark::RegisterBenchmark(("snap" + tail).c_str(), snapBench, kernels, w, h, content,
                                       cache)
              ->Unit(benchmark::kMicrosecond)
              ->UseManualTime();
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrell::kernels

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vantrell::kernels::registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
