// Reading a Y4M file into host frames: the program's own reader at positions
// against FFmpeg's, each pulled by the same threads in frame order, best of
// the runs. Keep the file in the page cache (read it once first):
//   <build>/bin/source_bench FILE.y4m [threads] [runs]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/host_environment.h"
#include "media/common/cpu_count.h"
#include "media/input/ffmpeg/decoder_clip.h"
#include "media/input/y4m_reader.h"

namespace {

using vantrell::media::SourceClip;

// Seconds for `threads` threads to take every frame of a fresh clip once.
template <typename Clip>
double pullAll(const std::string& path, int threads) {
  vantrell::host::HostEnvironment env;
  const auto started = std::chrono::steady_clock::now();
  Clip clip(path, &env);
  const int count = clip.GetVideoInfo().num_frames;
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int n; (n = next++) < count && clip.hasFrame(n);) clip.GetFrame(n, &env);
    });
  }
  for (std::thread& th : pool) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

template <typename Clip>
double best(const std::string& path, int threads, int runs) {
  double fastest = 1e9;
  for (int i = 0; i < runs; ++i) fastest = std::min(fastest, pullAll<Clip>(path, threads));
  return fastest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: source_bench FILE.y4m [threads] [runs]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int maxThreads =
      argc > 2 ? std::atoi(argv[2]) : vantrell::media::usableCpus();
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  vantrell::media::quietFfmpegLog();
  vantrell::host::HostEnvironment env;
  vantrell::media::Y4mClip probe(path, &env);
  const VideoInfo& vi = probe.GetVideoInfo();
  const double megabytes = probe.streamInfo().frameBytes() * double(vi.num_frames) / 1e6;
  std::printf("%s: %dx%d, %d frames, %.0f MB; best of %d\n", path.c_str(), vi.width, vi.height,
              vi.num_frames, megabytes, runs);
  std::printf("%8s %16s %16s %8s\n", "threads", "own reader ms", "FFmpeg ms", "ratio");
  for (int threads : {1, 2, 4, 8, maxThreads}) {
    if (threads > maxThreads) continue;
    const double own = best<vantrell::media::Y4mClip>(path, threads, runs);
    const double ffmpeg = best<vantrell::media::DecoderClip>(path, threads, runs);
    std::printf("%8d %10.1f (%4.1f GB/s) %7.1f (%4.1f GB/s) %7.2fx\n", threads, own * 1e3,
                megabytes / own / 1e3, ffmpeg * 1e3, megabytes / ffmpeg / 1e3, ffmpeg / own);
    if (threads == maxThreads) break;
  }
  return 0;
}
