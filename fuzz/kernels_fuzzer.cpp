// Every vector kernel against the scalar one, on frames the fuzzer shapes:
// sizes, pitches, plane placement, key, tolerances and samples all come from
// the input. Each plane is an allocation of its exact extent, so a read or
// write past its last row is caught by AddressSanitizer; bytes a kernel must
// leave alone (row padding) are compared along with the rest.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filters/kernels/kernels.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace vantrell::kernels;

using vantrell::KeyColourSettings;
using vantrell::fuzz::Input;

// Tolerances mostly at the edges where the comparison changes, otherwise any
// 32-bit value.
int32_t tolerance(Input& in) {
  static constexpr int32_t kEdges[] = {INT32_MIN, -1, 0, 1, 2, 127, 128, 255, 256, 257, INT32_MAX};
  const uint8_t pick = in.byte();
  if (pick < 128) return kEdges[pick % (sizeof kEdges / sizeof kEdges[0])];
  if (pick < 192) return static_cast<int32_t>(pick - 128);
  return static_cast<int32_t>(in.word());
}

struct Plane {
  int rowSize = 0, height = 0;
  ptrdiff_t pitch = 0;
  int offset = 0;  // bytes before the first row, to vary alignment
  std::vector<uint8_t> bytes;

  Plane(int rowSize, int height, ptrdiff_t pitch, int offset)
      : rowSize(rowSize),
        height(height),
        pitch(pitch),
        offset(offset),
        bytes(static_cast<size_t>(offset) + static_cast<size_t>(pitch) * (height - 1) + rowSize) {}
  uint8_t* data() { return bytes.data() + offset; }
  PlaneView<uint8_t> view() { return {data(), pitch, rowSize, height}; }
  PlaneView<const uint8_t> constView() { return {data(), pitch, rowSize, height}; }
};

struct Frame {
  Plane y, u, v;
  MutableFrame view() { return {y.view(), u.view(), v.view()}; }
  ConstFrame constView() { return {y.constView(), u.constView(), v.constView()}; }
  bool operator==(const Frame& o) const {
    return y.bytes == o.y.bytes && u.bytes == o.u.bytes && v.bytes == o.v.bytes;
  }
};

struct Shape {
  int width, height;
  ptrdiff_t pitchY, pitchC;
  int offsetY, offsetU, offsetV;

  static Shape read(Input& in) {
    Shape s{};
    s.width = 1 + (in.byte() | (in.byte() & 1) << 8);  // 1..512
    s.height = 1 + in.byte() % 48;
    s.pitchY = s.width + in.byte() % 80;
    s.pitchC = (s.width + 1) / 2 + in.byte() % 48;
    s.offsetY = in.byte() % 32;
    s.offsetU = in.byte() % 32;
    s.offsetV = in.byte() % 32;
    return s;
  }
  Frame make() const {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    return Frame{Plane(width, height, pitchY, offsetY), Plane(cw, ch, pitchC, offsetU),
                 Plane(cw, ch, pitchC, offsetV)};
  }
};

// Samples: from the input, cycled, either as they are or as small signed
// steps around the key so that matches and near misses are common.
void fill(Frame& f, const KeyColourSettings& key, Input& in) {
  const uint8_t mode = in.byte();
  const uint8_t* src = in.rest();
  const size_t n = in.restSize();
  size_t i = 0;
  auto next = [&](uint8_t around) -> uint8_t {
    const uint8_t b = n ? src[i++ % n] : static_cast<uint8_t>(i++ * 151);
    if (mode & 1) return static_cast<uint8_t>(around + static_cast<int8_t>(b) / 8);
    return b;
  };
  for (Plane* p : {&f.y, &f.u, &f.v}) {
    const uint8_t around = p == &f.y ? key.keyY : p == &f.u ? key.keyU : key.keyV;
    for (uint8_t& b : p->bytes) b = next(around);
  }
}

[[noreturn]] void mismatch(const char* kernel, KernelPath path, const Shape& s,
                           const KeyColourSettings& key) {
  std::fprintf(stderr,
               "%s kernel: %s differs from scalar: %dx%d, pitches %td/%td, offsets %d/%d/%d, "
               "key (%d, %d, %d), tolerances %d/%d\n",
               kernel, pathName(path), s.width, s.height, s.pitchY, s.pitchC, s.offsetY, s.offsetU,
               s.offsetV, key.keyY, key.keyU, key.keyV, key.lumaTolerance, key.chromaTolerance);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const Shape shape = Shape::read(in);
  Shape dstShape = shape;
  dstShape.pitchY = shape.width + in.byte() % 80;
  dstShape.pitchC = (shape.width + 1) / 2 + in.byte() % 48;
  KeyColourSettings key;
  key.keyY = in.byte();
  key.keyU = in.byte();
  key.keyV = in.byte();
  key.lumaTolerance = tolerance(in);
  key.chromaTolerance = tolerance(in);

  Frame source = shape.make();
  fill(source, key, in);
  Frame dstInit = dstShape.make();
  for (size_t i = 0; i < dstInit.y.bytes.size(); ++i) dstInit.y.bytes[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < dstInit.u.bytes.size(); ++i) dstInit.u.bytes[i] = static_cast<uint8_t>(~i);
  for (size_t i = 0; i < dstInit.v.bytes.size(); ++i)
    dstInit.v.bytes[i] = static_cast<uint8_t>(i * 3);

  Frame maskExpected = dstInit;
  maskScalar(source.constView(), maskExpected.view(), key);
  Frame snapExpected = source;
  snapScalar(snapExpected.view(), key);

  for (KernelPath path : builtPaths()) {
    if (path == KernelPath::Scalar || !cpuSupports(path)) continue;
    const KernelSet kernels = kernelsFor(path);
    const Frame before = source;

    Frame mask = dstInit;
    kernels.mask(source.constView(), mask.view(), key);
    if (!(mask == maskExpected)) mismatch("mask", path, shape, key);
    if (!(source == before)) mismatch("mask (source written)", path, shape, key);

    Frame snap = source;
    kernels.snap(snap.view(), key);
    if (!(snap == snapExpected)) mismatch("snap", path, shape, key);
  }
  return 0;
}
