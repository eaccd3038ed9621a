// The preview's JPEG of a 1920x1080 frame, and the PNG pictures' conversion to
// RGB, for each colour description a source can give: the BT.601 sources
// need only their range stretched before the encoder, others a change of
// matrix. Run on one core:
//   taskset -c 2 <build>/bin/frame_encoding_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "host/host_environment.h"
#include "host/memory_clip.h"
#include "media/output/rgb_conversion.h"
#include "tools/vantrell/preview/frame_encoding.h"

namespace {

using vantrell::media::ChromaSiting;
using vantrell::media::RgbPath;
using vantrell::media::YuvColours;
using vantrell::media::YuvMatrix;

constexpr int kWidth = 1920, kHeight = 1080;

// A green backdrop with a gradient, a skin-toned block and camera noise, so
// the encoder sees a picture's detail rather than flat colour.
PClip frameClip() {
  vantrell::host::PlaneData p;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-4, 4);
  p.y.resize(size_t(kWidth) * kHeight);
  p.u.resize(size_t(kWidth / 2) * (kHeight / 2));
  p.v.resize(p.u.size());
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool subject = x > 700 && x < 1200 && y > 300;
      p.y[size_t(y) * kWidth + x] =
          static_cast<uint8_t>((subject ? 150 : 100 + x / 40) + noise(random));
    }
  }
  for (int y = 0; y < kHeight / 2; ++y) {
    for (int x = 0; x < kWidth / 2; ++x) {
      const bool subject = x > 350 && x < 600 && y > 150;
      p.u[size_t(y) * (kWidth / 2) + x] =
          static_cast<uint8_t>((subject ? 110 : 100) + noise(random));
      p.v[size_t(y) * (kWidth / 2) + x] =
          static_cast<uint8_t>((subject ? 160 : 80) + noise(random));
    }
  }
  return new vantrell::host::MemoryClip(
      vantrell::host::makeVideoInfo(VideoInfo::CS_I420, kWidth, kHeight, 1),
      [p](int) { return p; });
}

const YuvColours kDescriptions[] = {
    {YuvMatrix::kBt601, true, ChromaSiting::kCentre},
    {YuvMatrix::kBt601, false, ChromaSiting::kCentre},
    {YuvMatrix::kBt709, false, ChromaSiting::kLeft},
};
const char* const kNames[] = {"bt601_full", "bt601_limited", "bt709_limited"};

void encodeJpeg(benchmark::State& state) {
  vantrell::host::HostEnvironment env;
  const PClip clip = frameClip();
  const PVideoFrame frame = clip->GetFrame(0, &env);
  const YuvColours& colours = kDescriptions[state.range(0)];
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vantrell::tool::preview::encodeJpeg(frame, clip->GetVideoInfo(), colours, 90));
  }
}
BENCHMARK(encodeJpeg)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void convertToRgb(benchmark::State& state) {
  vantrell::host::HostEnvironment env;
  const PClip clip = frameClip();
  const PVideoFrame frame = clip->GetFrame(0, &env);
  const RgbPath path = state.range(0) == 0 ? RgbPath::kPortable : RgbPath::kZimg;
  if (path == RgbPath::kZimg && !vantrell::media::zimgBuilt()) {
    state.SkipWithError("built without zimg");
    return;
  }
  state.SetLabel(path == RgbPath::kPortable ? "portable" : "zimg");
  vantrell::media::RgbConverter converter(kWidth, kHeight, kDescriptions[2], path);
  std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
  for (auto _ : state) {
    converter.convert(frame, rgb.data(), kWidth * 3);
    benchmark::DoNotOptimize(rgb.data());
  }
}
BENCHMARK(convertToRgb)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
