// Frames for driving the kernels directly: each plane in memory of its own,
// with the bytes a kernel must leave alone (row padding, a few bytes before
// the plane and a band after it) set to a known value, or with the last row
// ending right at memory the process may not touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "filters/kernels/kernels.h"

namespace vantrell::kernels::testing {

inline constexpr uint8_t kUntouched = 0xA5;

class TestPlane {
 public:
  // fenced: the last row ends at an inaccessible page, so a read or write past
  // it faults; otherwise a band of kUntouched follows the plane.
  TestPlane(int rowSize, int height, ptrdiff_t pitch, bool fenced);
  ~TestPlane();
  TestPlane(const TestPlane&) = delete;
  TestPlane& operator=(const TestPlane&) = delete;

  uint8_t* row(int r) const { return data_ + r * pitch_; }
  PlaneView<uint8_t> view() const { return {data_, pitch_, rowSize_, height_}; }
  int rowSize() const { return rowSize_; }
  int height() const { return height_; }

  // Everything from the guard before the plane to the end of the band or fence.
  const uint8_t* span() const { return base_; }
  size_t spanSize() const { return spanSize_; }
  void copyFrom(const TestPlane& other);

 private:
  int rowSize_, height_;
  ptrdiff_t pitch_;
  bool fenced_;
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
};

// Where two frames of one shape first differ, over every byte of their
// spans; empty when they are equal.
std::string firstDifference(const TestFrame& expected, const TestFrame& actual);

}  // namespace vantrell::kernels::testing
