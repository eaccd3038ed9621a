// The best single mask call for a clip, found by search against its trimap,
// for bench/key_quality/run.sh:
//   key_quality_best_box [--chain] CLIP TRIMAP SHARE...
// CLIP is 4:2:0 YUV4MPEG2, TRIMAP monochrome YUV4MPEG2 of its size ('-':
// standard input). For each SHARE (e.g. 0.001) it prints the call that keys
// the most of the worst frame's sure backdrop (then of all frames') while
// keying at most that share of the sure subject, as
// "SHARE Y U V LT CT BACKDROP SUBJECT": what one box can do at best, beside
// which the program's own call is judged. With --chain, the best
// Osmerin(...).Vantrell(...) pair instead, as
// "SHARE chain Y U V LT CT Y U V LT CT BACKDROP SUBJECT", the snap's call
// first.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/key_quality/best_box.h"

namespace {

using namespace vantrell::bench;

int run(int argc, char** argv) {
  const bool chain = argc > 1 && std::string(argv[1]) == "--chain";
  if (chain) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: key_quality_best_box [--chain] CLIP TRIMAP SHARE...\n");
    return 2;
  }
  Y4mStream clip(argv[1]), trimap(argv[2]);
  if (clip.width() != trimap.width() || clip.height() != trimap.height() || !trimap.mono() ||
      clip.mono()) {
    throw std::runtime_error("the trimap is not a mono stream of the clip's size");
  }
  BoxClip box;
  std::vector<std::uint8_t> frame, map;
  while (clip.next(&frame)) {
    if (!trimap.next(&map)) throw std::runtime_error("the trimap has fewer frames than the clip");
    box.add(frame, clip.width(), clip.height(), map);
  }
  if (box.backdrop.empty()) throw std::runtime_error("no sure backdrop");
  std::vector<double> shares;
  for (int i = 3; i < argc; ++i) shares.push_back(std::atof(argv[i]));
  const auto print = [](const KeyCall& c) {
    std::printf(" %d %d %d %d %d", c.y, c.u, c.v, c.lumaTolerance, c.chromaTolerance);
  };
  if (chain) {
    for (const double share : shares) {
      const ChainFound f = bestChain(box, share);
      std::printf("%g chain", share);
      print(f.snap);
      print(f.mask);
      std::printf(" %.6f %.6f\n", f.worstBackdrop, f.subject);
    }
    return 0;
  }
  const std::vector<BoxFound> found = bestBoxes(box, shares);
  for (size_t k = 0; k < shares.size(); ++k) {
    std::printf("%g", shares[k]);
    print(found[k].call);
    std::printf(" %.6f %.6f\n", found[k].worstBackdrop, found[k].subject);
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
