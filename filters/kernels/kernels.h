// Per-frame kernels over plain plane views. Nothing in here knows the host:
// a kernel sees plane pointers, pitches, sizes and the five key settings
// (key_colour.h, which needs only the standard library).
//
// Geometry: the chroma planes cover the luma plane in 2x2 blocks. Luma sample
// (x, y) uses chroma sample (x / 2, y / 2). Each plane carries its own row
// size and height, so a frame of odd width or height (chroma rounded up) is
// walked inside its planes; a block at an odd right or bottom edge has only
// the samples that exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filters/key_colour.h"

namespace vantrell::kernels {

template <typename Byte>
struct PlaneView {
  Byte* data = nullptr;
  ptrdiff_t pitch = 0;  // bytes from one row to the next
  int rowSize = 0;      // samples per row
  int height = 0;       // rows
};

template <typename Byte>
struct FrameView {
  PlaneView<Byte> y, u, v;
};

using ConstFrame = FrameView<const uint8_t>;
using MutableFrame = FrameView<uint8_t>;

// Writes the mask of src into dst: luma 255 where Y, U and V are all within
// tolerance of the key, 0 elsewhere; both chroma planes 128. dst has src's
// sizes; the two frames' pitches may differ.
using MaskKernel = void (*)(const ConstFrame& src, const MutableFrame& dst,
                            const KeyColourSettings& key);

// Pulls near-key colours of the frame onto the key, in place, by the vote of
// each 2x2 block.
using SnapKernel = void (*)(const MutableFrame& frame, const KeyColourSettings& key);

void maskScalar(const ConstFrame& src, const MutableFrame& dst, const KeyColourSettings& key);
void snapScalar(const MutableFrame& frame, const KeyColourSettings& key);

// Fills every row of a plane with one value, inside its row size.
void fillPlane(const PlaneView<uint8_t>& plane, uint8_t value);

// Lowest first: a cap compares in this order.
enum class KernelPath { Scalar, Sse2, Avx2 };

struct KernelSet {
  KernelPath path = KernelPath::Scalar;
  MaskKernel mask = maskScalar;
  SnapKernel snap = snapScalar;
};

// A path built into this library, and whether this CPU runs it.
struct BuiltPath {
  KernelSet kernels;
  bool cpuRuns = false;
};

const char* pathName(KernelPath path);

// Paths built into this library for this CPU family, best last.
std::vector<KernelPath> builtPaths();
// Whether this CPU can run the path (and it was built).
bool cpuSupports(KernelPath path);
// The kernels of one path; the scalar set for a path not built.
KernelSet kernelsFor(KernelPath path);
// The best path this CPU runs that is no higher than cap.
KernelSet bestKernels(KernelPath cap);
// The best path this CPU runs, no higher than the environment variable
// VANTRELL_CPU names (scalar, sse2 or avx2) when it is set: for chasing a
// fault to one path, and for tests. Read at each call; another value is
// ignored, with a line on standard error the first time.
KernelSet bestKernels();

inline constexpr const char* kCpuCapVariable = "VANTRELL_CPU";
// The path a name gives, as pathName writes it, in any case; false for another name.
bool pathNamed(const std::string& name, KernelPath* path);

}  // namespace vantrell::kernels
