// Scores a key against a clip's trimap, for bench/key_quality/run.sh:
//   key_quality_score call CLIP TRIMAP Y U V LT CT [FRAME]
//   key_quality_score alpha ALPHA TRIMAP [FRAME]
//   key_quality_score mean CLIP TRIMAP
// CLIP is 4:2:0 YUV4MPEG2, TRIMAP and ALPHA monochrome YUV4MPEG2 of the same
// size ('-': standard input). call and alpha print the worst frame's share of
// sure backdrop keyed, the share of sure subject keyed, the worst frame and
// the frames scored (FRAME: that one alone); mean prints the sure backdrop's
// mean Y, U and V.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "bench/key_quality/trimap_score.h"

namespace {

using namespace vantrell::bench;

int usage() {
  std::fprintf(stderr,
               "usage: key_quality_score call CLIP TRIMAP Y U V LT CT [FRAME]\n"
               "       key_quality_score alpha ALPHA TRIMAP [FRAME]\n"
               "       key_quality_score mean CLIP TRIMAP\n");
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  Y4mStream clip(argv[2]), trimap(argv[3]);
  if (clip.width() != trimap.width() || clip.height() != trimap.height() || !trimap.mono()) {
    throw std::runtime_error("the trimap is not a mono stream of the clip's size");
  }
  const int w = clip.width(), h = clip.height();
  std::vector<std::uint8_t> frame, map;
  if (mode == "mean") {
    if (argc != 4 || clip.mono()) return usage();
    double sum[3] = {0, 0, 0};
    long long n = 0;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    while (clip.next(&frame) && trimap.next(&map)) {
      for (int r = 0; r < h; ++r) {
        for (int x = 0; x < w; ++x) {
          const size_t i = static_cast<size_t>(r) * w + x;
          if (map[i] >= kSureBackdrop) continue;
          const size_t c = static_cast<size_t>(w) * h + static_cast<size_t>(r / 2) * cw + x / 2;
          sum[0] += frame[i];
          sum[1] += frame[c];
          sum[2] += frame[c + static_cast<size_t>(cw) * ch];
          ++n;
        }
      }
    }
    if (n == 0) throw std::runtime_error("no sure backdrop");
    std::printf("%.0f %.0f %.0f\n", sum[0] / n, sum[1] / n, sum[2] / n);
    return 0;
  }
  int only = -1;
  KeyCall call{};
  if (mode == "call") {
    if (argc != 9 && argc != 10) return usage();
    call = KeyCall{std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]),
                   std::atoi(argv[8])};
    if (argc == 10) only = std::atoi(argv[9]);
  } else if (mode == "alpha") {
    if (argc != 4 && argc != 5) return usage();
    if (!clip.mono()) throw std::runtime_error("the alpha is not a mono stream");
    if (argc == 5) only = std::atoi(argv[4]);
  } else {
    return usage();
  }
  ClipScore score;
  for (int n = 0; clip.next(&frame); ++n) {
    if (!trimap.next(&map)) throw std::runtime_error("the trimap has fewer frames than the clip");
    if (only >= 0 && n != only) continue;
    score.add(n, mode == "call" ? countCall(frame, w, h, map, call) : countAlpha(frame, w, h, map));
  }
  std::printf("%.6f %.6f %d %d\n", score.worstBackdrop, score.subjectShare(), score.worstFrame,
              score.frames);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "key_quality_score: %s\n", e.what());
    return 1;
  }
}
