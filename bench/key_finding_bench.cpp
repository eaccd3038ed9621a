// suggestKey on a 3840x2160 green-screen frame, beside one mask pass of the
// same frame by the best kernel the CPU runs.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "filters/kernels/kernels.h"
#include "host/analysis/key_finding.h"

namespace {

constexpr int kWidth = 3840, kHeight = 2160;

struct Frame {
  std::vector<std::uint8_t> y, u, v, out;
  Frame()
      : y(kWidth * kHeight),
        u(kWidth * kHeight / 4),
        v(kWidth * kHeight / 4),
        out(kWidth * kHeight) {
    std::mt19937 rng(1);
    for (int r = 0; r < kHeight; ++r) {
      for (int x = 0; x < kWidth; ++x) {
        const bool subject = x > kWidth / 3 && x < 2 * kWidth / 3 && r > kHeight / 4;
        y[r * kWidth + x] = static_cast<std::uint8_t>((subject ? 150 : 100) + rng() % 9);
        if (x % 2 == 0 && r % 2 == 0) {
          u[r / 2 * (kWidth / 2) + x / 2] =
              static_cast<std::uint8_t>((subject ? 150 : 100) + rng() % 7);
          v[r / 2 * (kWidth / 2) + x / 2] =
              static_cast<std::uint8_t>((subject ? 170 : 60) + rng() % 7);
        }
      }
    }
  }
  vantrell::analysis::FrameView view() const {
    return {{y.data(), kWidth, kWidth, kHeight},
            {u.data(), kWidth / 2, kWidth / 2, kHeight / 2},
            {v.data(), kWidth / 2, kWidth / 2, kHeight / 2}};
  }
};

const Frame& frame() {
  static const Frame f;
  return f;
}

void SuggestKey4K(benchmark::State& state) {
  const vantrell::analysis::FrameView view = frame().view();
  for (auto _ : state) benchmark::DoNotOptimize(vantrell::analysis::suggestKey(view));
}
BENCHMARK(SuggestKey4K)->Unit(benchmark::kMillisecond);

void MaskPass4K(benchmark::State& state) {
  Frame& f = const_cast<Frame&>(frame());
  const vantrell::kernels::ConstFrame src{{f.y.data(), kWidth, kWidth, kHeight},
                                          {f.u.data(), kWidth / 2, kWidth / 2, kHeight / 2},
                                          {f.v.data(), kWidth / 2, kWidth / 2, kHeight / 2}};
  std::vector<std::uint8_t> u(f.u.size()), v(f.v.size());
  const vantrell::kernels::MutableFrame dst{{f.out.data(), kWidth, kWidth, kHeight},
                                            {u.data(), kWidth / 2, kWidth / 2, kHeight / 2},
                                            {v.data(), kWidth / 2, kWidth / 2, kHeight / 2}};
  const vantrell::kernels::KernelSet k = vantrell::kernels::bestKernels();
  const auto key = vantrell::makeKeySettings(104, 103, 63, 10, 8);
  for (auto _ : state) {
    k.mask(src, dst, key);
    benchmark::ClobberMemory();
  }
  state.SetLabel(vantrell::kernels::pathName(k.path));
}
BENCHMARK(MaskPass4K)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
