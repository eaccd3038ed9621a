// The one frame type that the kernel tests, the plug-in tests, the benchmark
// and the fuzzer drive the kernels with: each plane in memory of its own,
// with the bytes a kernel must leave alone (row padding, a lead of bytes
// before the plane and a band after it) set to a known value, or with the
// last row ending right at memory the process may not touch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filters/kernels/kernels.h"

namespace vantrell::kernels::testing {

inline constexpr uint8_t kUntouched = 0xA5;

class TestPlane {
 public:
  // lead: bytes before the plane, which set its alignment: the lead after a
  // 64-byte aligned start, or before the fence's page end less the plane.
  // fenced: the last row ends at an inaccessible page, so a read or write past
  // it faults; otherwise a band of kUntouched follows the plane.
  TestPlane(int rowSize, int height, ptrdiff_t pitch, bool fenced, int lead);
  ~TestPlane();
  TestPlane(const TestPlane&) = delete;
  TestPlane& operator=(const TestPlane&) = delete;

  uint8_t* row(int r) const { return data_ + r * pitch_; }
  PlaneView<uint8_t> view() const { return {data_, pitch_, rowSize_, height_}; }
  int rowSize() const { return rowSize_; }
  int height() const { return height_; }
  ptrdiff_t pitch() const { return pitch_; }
  // The plane's extent: from its first sample to its last, row padding included.
  size_t extent() const { return static_cast<size_t>(pitch_) * (height_ - 1) + rowSize_; }

  // The samples, rows packed without padding.
  void setRows(const std::vector<uint8_t>& packed) const;
  std::vector<uint8_t> rows() const;

  // Everything from the lead before the plane to the end of the band or fence.
  const uint8_t* span() const { return base_; }
  size_t spanSize() const { return spanSize_; }
  int lead() const { return lead_; }
  void copyFrom(const TestPlane& other);

 private:
  int rowSize_, height_;
  ptrdiff_t pitch_;
  bool fenced_;
  int lead_;
  uint8_t* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  uint8_t* base_ = nullptr;
  size_t spanSize_ = 0;
  uint8_t* data_ = nullptr;
};

struct FrameShape {
  int width = 0, height = 0;
  ptrdiff_t pitchY = 0, pitchC = 0;
  bool fenced = false;
  // Chroma planes larger than the luma needs, as a host may hand out.
  int extraChromaColumns = 0, extraChromaRows = 0;
  // Bytes before the Y, U and V planes; the default leaves the rows unaligned.
  std::array<int, 3> lead = {3, 3, 3};
  std::string describe() const;
};

// 4:2:0: chroma planes of (width + 1) / 2 by (height + 1) / 2, plus the extra.
class TestFrame {
 public:
  explicit TestFrame(const FrameShape& shape);
  const FrameShape shape;
  TestPlane y, u, v;

  MutableFrame view() const { return {y.view(), u.view(), v.view()}; }
  ConstFrame constView() const;
  void copyFrom(const TestFrame& other);
  // The bytes of the three spans, for copying the frame as a whole.
  size_t spanBytes() const { return y.spanSize() + u.spanSize() + v.spanSize(); }
};

// Where two frames of one shape first differ, over every byte of their
// spans; empty when they are equal.
std::string firstDifference(const TestFrame& expected, const TestFrame& actual);

}  // namespace vantrell::kernels::testing
