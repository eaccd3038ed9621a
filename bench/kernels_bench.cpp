// Each kernel path on 1920x1080 and 3840x2160 frames of green-screen content
// (most blocks match the key) and of worst-case content (every block passes the
// chroma test and its luma votes at random), beside memcpy of the whole frame.
// The counter x_memcpy is the kernel's time over memcpy's time on the same
// buffers, the two run in turn in the same benchmark; a kernel's Time column is
// its own, its CPU column includes the memcpy runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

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

// Each iteration runs the kernel, then memcpy of the whole frame twice on the
// same buffers, and times the kernel and the second memcpy: both then run right
// after a memcpy, so a slow kernel does not leave the timed memcpy a cache that
// the machine's other work has emptied meanwhile. The benchmark's time is the
// kernel's; x_memcpy is the ratio of the two sums.
template <typename Kernel>
void runAgainstMemcpy(benchmark::State& state, Kernel kernel, const TestFrame& from,
                      TestFrame& to) {
  double kernelSeconds = 0, copySeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    kernel();
    benchmark::ClobberMemory();
    const double k = std::chrono::duration<double>(Clock::now() - start).count();
    to.copyFrom(from);
    benchmark::ClobberMemory();
    const auto copyStart = Clock::now();
    to.copyFrom(from);
    benchmark::ClobberMemory();
    copySeconds += std::chrono::duration<double>(Clock::now() - copyStart).count();
    kernelSeconds += k;
    state.SetIterationTime(k);
  }
  state.counters["x_memcpy"] = kernelSeconds / copySeconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.spanBytes()));
}

void memcpyBench(benchmark::State& state, int w, int h) {
  TestFrame src(hostLike(w, h)), dst(hostLike(w, h));
  fill(src, Content::GreenScreen);
  for (auto _ : state) {
    dst.copyFrom(src);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.spanBytes()));
}

void maskBench(benchmark::State& state, KernelSet kernels, int w, int h, Content content) {
  TestFrame src(hostLike(w, h)), dst(hostLike(w, h));
  fill(src, content);
  runAgainstMemcpy(
      state, [&] { kernels.mask(src.constView(), dst.view(), kKey); }, src, dst);
}

// In place, without restoring the frame: after the first pass every block
// keeps its vote (snapped samples stay inside the tolerance, and chroma only
// moves towards the key), so each pass does the same work.
void snapBench(benchmark::State& state, KernelSet kernels, int w, int h, Content content) {
  TestFrame frame(hostLike(w, h)), copy(hostLike(w, h));
  fill(frame, content);
  runAgainstMemcpy(
      state, [&] { kernels.snap(frame.view(), kKey); }, frame, copy);
}

void registerAll() {
  const std::pair<int, int> sizes[] = {{1920, 1080}, {3840, 2160}};
  for (const auto& [w, h] : sizes) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    benchmark::RegisterBenchmark(("memcpy/" + size).c_str(), memcpyBench, w, h)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    for (Content content : {Content::GreenScreen, Content::WorstCase}) {
      for (KernelPath path : builtPaths()) {
        if (!cpuSupports(path)) continue;
        const KernelSet kernels = kernelsFor(path);
        const std::string tail =
            std::string("/") + pathName(path) + "/" + size + "/" + contentName(content);
        benchmark::RegisterBenchmark(("mask" + tail).c_str(), maskBench, kernels, w, h, content)
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("snap" + tail).c_str(), snapBench, kernels, w, h, content)
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime();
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
