// A 1920x1080 frame of each format the reader converts to 8-bit 4:2:0 as it
// reads it, beside copying the 4:2:0 frame it gives. Run on one core:
//   taskset -c 2 <build>/bin/format_conversion_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "media/input/ffmpeg/format_conversion.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

namespace {

using vantrell::media::FormatConversion;
using vantrell::media::Planes420;
using vantrell::media::SourceFormat;
using vantrell::media::SourcePlanes;

constexpr int kWidth = 1920, kHeight = 1080;

// A decoded frame of `format` as a decoder lays it out, of random samples
// within its depth.
struct Decoded {
  // Fills the planes without knowing the pixel layout: it writes whole rows of linesize bytes,
  // padding included, so packed, semi-planar and planar formats share one loop.
  explicit Decoded(AVPixelFormat format) {
    if (av_image_alloc(data, linesize, kWidth, kHeight, format, 64) < 0) std::abort();
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    // The fixed seed gives each run the same samples.
    std::mt19937 random(5);
    // For 10-bit samples the mask is 1023, so no stored value exceeds the format's depth. The
    // first component's depth serves for every plane.
    const int mask = (1 << d->comp[0].depth) - 1;
    for (int p = 0; p < 4 && data[p]; ++p) {
      // Negating before and after the shift rounds the chroma height up: 1080 rows shifted by 1
      // give 540, and 1081 would give 541. Formats without vertical subsampling shift by 0 and
      // keep all rows.
      const int rows = p == 0 || p == 3 ? kHeight : -((-kHeight) >> d->log2_chroma_h);
      for (int y = 0; y < rows; ++y) {
        uint8_t* row = data[p] + y * linesize[p];
        if (d->comp[0].depth > 8) {
          for (int x = 0; x < linesize[p] / 2; ++x) {
            const uint16_t v = static_cast<uint16_t>(random() & mask);
            std::memcpy(row + 2 * x, &v, 2);
          }
        } else {
          for (int x = 0; x < linesize[p]; ++x) row[x] = static_cast<uint8_t>(random());
        }
      }
    }
  }
  // av_image_alloc puts all planes in one block that starts at data[0], so this single free
  // releases them all.
  ~Decoded() { av_freep(&data[0]); }
  uint8_t* data[4] = {};
  int linesize[4] = {};
};

struct Frame420 {
  // A quarter of the luma size is right because both dimensions are even: 2,073,600 / 4 = 518,400
  // = 960 x 540. The vector y is declared first, so its size is known when u and v are built.
  Frame420() : y(size_t(kWidth) * kHeight), u(y.size() / 4), v(y.size() / 4) {}
  // The pointers borrow this frame's vectors, so the frame must outlive their use. Rows are packed
  // with no padding.
  Planes420 planes() {
    Planes420 p;
    p.data[0] = y.data();
    p.data[1] = u.data();
    p.data[2] = v.data();
    p.pitch[0] = kWidth;
    p.pitch[1] = p.pitch[2] = kWidth / 2;
    return p;
  }
  std::vector<uint8_t> y, u, v;
};

// The source frame, the converter and the destination are set up once, before the loop, so the
// time covers only convert() into the same buffers.
void Convert(benchmark::State& state, AVPixelFormat format, bool fullRange) {
  Decoded in(format);
  SourcePlanes planes;
  for (int i = 0; i < 4; ++i) {
    planes.data[i] = in.data[i];
    planes.pitch[i] = in.linesize[i];
  }
  FormatConversion conversion(kWidth, kHeight, SourceFormat{format, fullRange, 0, false});
  Frame420 out;
  for (auto _ : state) {
    conversion.convert(planes, out.planes());
    benchmark::DoNotOptimize(out.y.data());
  }
  state.SetLabel(conversion.from());
}

// Copies 3,110,400 bytes per iteration, the size of the frame that Convert writes, as the baseline
// for its times.
void Copy420(benchmark::State& state) {
  Frame420 from, to;
  for (auto _ : state) {
    std::memcpy(to.y.data(), from.y.data(), from.y.size());
    std::memcpy(to.u.data(), from.u.data(), from.u.size());
    std::memcpy(to.v.data(), from.v.data(), from.v.size());
    benchmark::DoNotOptimize(to.y.data());
  }
}

BENCHMARK(Copy420)->Unit(benchmark::kMillisecond);
// The second argument only names the case in the report; the format and range flag after it are
// passed to Convert.
BENCHMARK_CAPTURE(Convert, yuv422p10le, AV_PIX_FMT_YUV422P10LE, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, yuvj422p, AV_PIX_FMT_YUVJ422P, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, yuv444p, AV_PIX_FMT_YUV444P, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, yuv444p12le, AV_PIX_FMT_YUV444P12LE, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, gbrp10le, AV_PIX_FMT_GBRP10LE, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, rgb24, AV_PIX_FMT_RGB24, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, nv12, AV_PIX_FMT_NV12, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
