// Every vector kernel against the scalar one, on frames the fuzzer shapes:
// sizes, pitches, plane placement, key, tolerances and samples all come from
// the input. Each plane's last row ends at an inaccessible page, so a read or
// write past it faults; bytes a kernel must leave alone (row padding and the
// lead before the plane) are compared along with the rest.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filters/kernels/kernels.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/test_frames.h"

namespace {

using namespace vantrell::kernels;

using vantrell::KeyColourSettings;
using vantrell::fuzz::Input;
using vantrell::kernels::testing::FrameShape;
using vantrell::kernels::testing::TestFrame;
using vantrell::kernels::testing::TestPlane;

// Tolerances mostly at the edges where the comparison changes, otherwise any
// 32-bit value.
int32_t tolerance(Input& in) {
  static constexpr int32_t kEdges[] = {INT32_MIN, -1, 0, 1, 2, 127, 128, 255, 256, 257, INT32_MAX};
  const uint8_t pick = in.byte();
  if (pick < 128) return kEdges[pick % (sizeof kEdges / sizeof kEdges[0])];
  if (pick < 192) return static_cast<int32_t>(pick - 128);
  return static_cast<int32_t>(in.word());
}

FrameShape readShape(Input& in) {
  FrameShape s;
  s.width = 1 + (in.byte() | (in.byte() & 1) << 8);  // 1..512
  s.height = 1 + in.byte() % 48;
  s.pitchY = s.width + in.byte() % 80;
  s.pitchC = (s.width + 1) / 2 + in.byte() % 48;
  s.fenced = true;
  for (int& lead : s.lead) lead = in.byte() % 32;
  return s;
}

// Every byte of a plane's extent, row padding included, with its index.
template <typename Visit>
void forEachByte(const TestPlane& plane, Visit visit) {
  size_t i = 0;
  for (int r = 0; r < plane.height(); ++r) {
    const int bytes = r + 1 < plane.height() ? static_cast<int>(plane.pitch()) : plane.rowSize();
    for (int x = 0; x < bytes; ++x) visit(plane.row(r)[x], i++);
  }
}

// Samples and padding: from the input, cycled, either as they are or as
// small signed steps around the key so that matches and near misses are
// common, also in the padding a kernel must not read.
void fill(const TestFrame& f, const KeyColourSettings& key, Input& in) {
  const uint8_t mode = in.byte();
  const uint8_t* src = in.rest();
  const size_t n = in.restSize();
  size_t i = 0;
  auto next = [&](uint8_t around) -> uint8_t {
    const uint8_t b = n ? src[i++ % n] : static_cast<uint8_t>(i++ * 151);
    if (mode & 1) return static_cast<uint8_t>(around + static_cast<int8_t>(b) / 8);
    return b;
  };
  forEachByte(f.y, [&](uint8_t& b, size_t) { b = next(key.keyY); });
  forEachByte(f.u, [&](uint8_t& b, size_t) { b = next(key.keyU); });
  forEachByte(f.v, [&](uint8_t& b, size_t) { b = next(key.keyV); });
}

[[noreturn]] void mismatch(const char* kernel, KernelPath path, const FrameShape& s,
                           const KeyColourSettings& key, const std::string& difference) {
  std::fprintf(stderr,
               "%s kernel: %s differs from scalar: %s, key (%d, %d, %d), tolerances %d/%d: %s\n",
               kernel, pathName(path), s.describe().c_str(), key.keyY, key.keyU, key.keyV,
               key.lumaTolerance, key.chromaTolerance, difference.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const FrameShape shape = readShape(in);
  FrameShape dstShape = shape;
  dstShape.pitchY = shape.width + in.byte() % 80;
  dstShape.pitchC = (shape.width + 1) / 2 + in.byte() % 48;
  KeyColourSettings key;
  key.keyY = in.byte();
  key.keyU = in.byte();
  key.keyV = in.byte();
  key.lumaTolerance = tolerance(in);
  key.chromaTolerance = tolerance(in);

  TestFrame source(shape);
  fill(source, key, in);
  TestFrame dstInit(dstShape);
  forEachByte(dstInit.y, [](uint8_t& b, size_t i) { b = static_cast<uint8_t>(i); });
  forEachByte(dstInit.u, [](uint8_t& b, size_t i) { b = static_cast<uint8_t>(~i); });
  forEachByte(dstInit.v, [](uint8_t& b, size_t i) { b = static_cast<uint8_t>(i * 3); });

  TestFrame maskExpected(dstShape);
  maskExpected.copyFrom(dstInit);
  maskScalar(source.constView(), maskExpected.view(), key);
  TestFrame snapExpected(shape);
  snapExpected.copyFrom(source);
  snapScalar(snapExpected.view(), key);

  TestFrame before(shape), mask(dstShape), snap(shape);
  before.copyFrom(source);
  for (KernelPath path : builtPaths()) {
    if (path == KernelPath::Scalar || !cpuSupports(path)) continue;
    const KernelSet kernels = kernelsFor(path);

    mask.copyFrom(dstInit);
    kernels.mask(source.constView(), mask.view(), key);
    std::string difference = firstDifference(maskExpected, mask);
    if (!difference.empty()) mismatch("mask", path, shape, key, difference);
    difference = firstDifference(before, source);
    if (!difference.empty()) mismatch("mask (source written)", path, shape, key, difference);

    snap.copyFrom(source);
    kernels.snap(snap.view(), key);
    difference = firstDifference(snapExpected, snap);
    if (!difference.empty()) mismatch("snap", path, shape, key, difference);
  }
  return 0;
}
