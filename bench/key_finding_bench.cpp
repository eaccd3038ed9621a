// suggestKey on a 3840x2160 green-screen frame made by ffmpeg, beside what it
// is measured against: decoding one such frame (H.264 through the FFmpeg
// reader, and a YUV4MPEG2 frame through the program's own reader) and one mask
// pass of it by the best kernel the CPU runs. And the key across a whole
// 1080p H.264 clip of 3000 frames (GOP 250) beside its parts: the sampled
// frames' seeks alone, and one frame's suggestion. Needs ffmpeg on the PATH;
// the long clip takes about a minute to make, once a run:
//   key_finding_bench --benchmark_filter=Long
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "analysis/clip_key.h"
#include "analysis/host_bridge.h"
#include "filters/kernels/kernels.h"
#include "host/host_environment.h"
#include "media/input/ffmpeg/ffmpeg_reader.h"
#include "media/input/y4m_reader.h"

namespace {

constexpr int kWidth = 3840, kHeight = 2160;
constexpr int kFrames = 8;

// A backdrop with light falloff and camera noise, with shapes of skin, red,
// blue, yellow, grey and olive; every frame intra-coded, with its own noise.
class Clips {
 public:
  Clips() {
    char dir[] = "/tmp/key_finding_bench.XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    std::string shapes;
    for (const char* box :
         {"1440:600:960:1200:0x2040C0", "1560:240:720:360:0xE0AC69", "360:1320:600:600:0xD02020",
          "2760:1320:480:480:0xE8D020", "2760:360:600:480:0x808080", "600:480:480:600:0x556B2F"}) {
      int x, y, w, h;
      char colour[16];
      std::sscanf(box, "%d:%d:%d:%d:%15s", &x, &y, &w, &h, colour);
      shapes += "drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) +
                ":w=" + std::to_string(w) + ":h=" + std::to_string(h) + ":c=" + colour + ":t=fill,";
    }
    const std::string source = "-f lavfi -i color=c=0x00B140:s=" + std::to_string(kWidth) + "x" +
                               std::to_string(kHeight) + ":r=10 -frames:v " +
                               std::to_string(kFrames) + " -vf '" + shapes +
                               "vignette=angle=PI/8,noise=alls=6:allf=t' -pix_fmt yuv420p ";
    const std::string quiet = "ffmpeg -nostdin -loglevel error -y ";
    y4m_ = dir_ + "/green.y4m";
    h264_ = dir_ + "/green.mp4";
    ok_ = std::system((quiet + source + y4m_).c_str()) == 0 &&
          std::system((quiet + "-i " + y4m_ + " -c:v libx264 -crf 18 -g 1 " + h264_).c_str()) == 0;
  }
  ~Clips() {
    if (dir_.empty()) return;
    std::remove(y4m_.c_str());
    std::remove(h264_.c_str());
    rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& y4m() const { return y4m_; }
  const std::string& h264() const { return h264_; }

 private:
  std::string dir_, y4m_, h264_;
  bool ok_ = false;
};

const Clips& clips() {
  static const Clips c;
  return c;
}

vantrell::host::HostEnvironment& env() {
  static vantrell::host::HostEnvironment e;
  return e;
}

// Frame 0 of the clip, as the filters see it.
const PVideoFrame& frame() {
  static const PVideoFrame f = [] {
    vantrell::media::Y4mClip clip(clips().y4m(), &env());
    return clip.GetFrame(0, &env());
  }();
  return f;
}

bool ready(benchmark::State& state) {
  if (!clips().ok()) state.SkipWithError("ffmpeg could not make the 4K clips");
  return clips().ok();
}

void DecodeH264Frame4K(benchmark::State& state) {
  if (!ready(state)) return;
  vantrell::media::FfmpegReader reader(clips().h264());
  for (auto _ : state) {
    vantrell::media::DecodedFrame f = reader.next();
    if (!f) {
      state.PauseTiming();
      reader.rewind();
      state.ResumeTiming();
      f = reader.next();
    }
    benchmark::DoNotOptimize(
        vantrell::media::copyDecodedFrame(f.get(), reader.videoInfo(), &env()));
  }
}
// Wall time: the decoder runs threads of its own.
BENCHMARK(DecodeH264Frame4K)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadY4mFrame4K(benchmark::State& state) {
  if (!ready(state)) return;
  vantrell::media::Y4mClip clip(clips().y4m(), &env());
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(clip.GetFrame(n++ % kFrames, &env()));
}
BENCHMARK(ReadY4mFrame4K)->Unit(benchmark::kMillisecond);

void SuggestKey4K(benchmark::State& state) {
  if (!ready(state)) return;
  const vantrell::analysis::FrameView view = vantrell::analysis::viewOf(frame());
  for (auto _ : state) benchmark::DoNotOptimize(vantrell::analysis::suggestKey(view));
}
BENCHMARK(SuggestKey4K)->Unit(benchmark::kMillisecond);

// The part of suggestKey that reads every pixel.
void KeyedFraction4K(benchmark::State& state) {
  if (!ready(state)) return;
  const vantrell::analysis::FrameView view = vantrell::analysis::viewOf(frame());
  const vantrell::analysis::KeyCall call{97, 108, 67, 20, 13};
  for (auto _ : state) benchmark::DoNotOptimize(vantrell::analysis::keyedFraction(view, call));
}
BENCHMARK(KeyedFraction4K)->Unit(benchmark::kMillisecond);

void MaskPass4K(benchmark::State& state) {
  if (!ready(state)) return;
  const vantrell::kernels::ConstFrame src = vantrell::analysis::viewOf(frame());
  std::vector<std::uint8_t> y(static_cast<size_t>(kWidth) * kHeight),
      u(static_cast<size_t>(kWidth) * kHeight / 4), v(u.size());
  const vantrell::kernels::MutableFrame dst{{y.data(), kWidth, kWidth, kHeight},
                                            {u.data(), kWidth / 2, kWidth / 2, kHeight / 2},
                                            {v.data(), kWidth / 2, kWidth / 2, kHeight / 2}};
  const vantrell::kernels::KernelSet k = vantrell::kernels::bestKernels();
  const auto key = vantrell::makeKeyColourSettings(97, 108, 67, 20, 13);
  for (auto _ : state) {
    k.mask(src, dst, key);
    benchmark::ClobberMemory();
  }
  state.SetLabel(vantrell::kernels::pathName(k.path));
}
BENCHMARK(MaskPass4K)->Unit(benchmark::kMillisecond);

// A green backdrop with a vignette and a blue figure crossing it, 1080p
// H.264 with a keyframe every 250 frames, as a camera gives it.
class LongClip {
 public:
  static constexpr int kFrames = 3000;
  LongClip() {
    char dir[] = "/tmp/key_finding_bench.XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    path_ = dir_ + "/long.mp4";
    const std::string make =
        "ffmpeg -nostdin -loglevel error -y -filter_complex "
        "'color=c=0x00B140:s=1920x1080:r=25,vignette=angle=PI/8[bg];"
        "color=c=0x2040C0:s=400x600:r=25[s];[bg][s]overlay=x=mod(t*100\\,1400):y=300,"
        "noise=alls=4:allf=t,format=yuv420p' -frames:v " +
        std::to_string(kFrames) + " -c:v libx264 -preset veryfast -g 250 " + path_;
    ok_ = std::system(make.c_str()) == 0;
  }
  ~LongClip() {
    if (dir_.empty()) return;
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  bool ok_ = false;
};

const LongClip& longClip() {
  static const LongClip c;
  return c;
}

bool longReady(benchmark::State& state) {
  if (!longClip().ok()) state.SkipWithError("ffmpeg could not make the long clip");
  return longClip().ok();
}

// The frames the whole clip's suggestion samples, each reached by a seek.
void SampleSeeksLong(benchmark::State& state) {
  if (!longReady(state)) return;
  vantrell::media::FfmpegReader reader(longClip().path());
  const std::vector<int> at = vantrell::analysis::samplePositions(0, LongClip::kFrames - 1);
  for (auto _ : state) {
    for (const int n : at) benchmark::DoNotOptimize(reader.read(n, &env()));
  }
  state.counters["frames"] = static_cast<double>(at.size());
}
BENCHMARK(SampleSeeksLong)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same seeks, each frame measured, and the one key chosen as the
// program chooses it.
void SuggestAcrossLong(benchmark::State& state) {
  if (!longReady(state)) return;
  vantrell::media::FfmpegReader reader(longClip().path());
  const std::vector<int> at = vantrell::analysis::samplePositions(0, LongClip::kFrames - 1);
  for (auto _ : state) {
    std::vector<vantrell::analysis::FrameSample> samples;
    for (const int n : at) {
      const vantrell::media::ReadFrame f = reader.read(n, &env());
      samples.push_back(vantrell::analysis::sampleFrame(vantrell::analysis::viewOf(f.frame), n));
    }
    benchmark::DoNotOptimize(vantrell::analysis::keyAcrossRange(&samples, std::nullopt, [&](int n) {
      return vantrell::analysis::sampleFrame(
          vantrell::analysis::viewOf(reader.read(n, &env()).frame), n);
    }));
  }
}
BENCHMARK(SuggestAcrossLong)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One frame's suggestion of the long clip, its frame in memory.
void SuggestKeyLong(benchmark::State& state) {
  if (!longReady(state)) return;
  vantrell::media::FfmpegReader reader(longClip().path());
  const PVideoFrame frame = reader.read(LongClip::kFrames / 2, &env()).frame;
  const vantrell::analysis::FrameView view = vantrell::analysis::viewOf(frame);
  for (auto _ : state) benchmark::DoNotOptimize(vantrell::analysis::suggestKey(view));
}
BENCHMARK(SuggestKeyLong)->Unit(benchmark::kMillisecond);

// What the key across frames keeps of one such frame.
void SampleFrameLong(benchmark::State& state) {
  if (!longReady(state)) return;
  vantrell::media::FfmpegReader reader(longClip().path());
  const PVideoFrame frame = reader.read(LongClip::kFrames / 2, &env()).frame;
  const vantrell::analysis::FrameView view = vantrell::analysis::viewOf(frame);
  for (auto _ : state) benchmark::DoNotOptimize(vantrell::analysis::sampleFrame(view, 0));
}
BENCHMARK(SampleFrameLong)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
