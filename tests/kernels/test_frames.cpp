/*
 * Builds planes and frames of bytes in known surroundings and reports where two of them differ. A
 * plane gets its memory in one of two layouts, and its whole span starts out as kUntouched. A
 * frame joins three such planes, with chroma sizes rounded up from the luma. Copying and comparing
 * work on whole spans, so a stray write into padding or guard shows up like a wrong pixel.
 */
#include "test_frames.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#include <sys/mman.h>
#include <unistd.h>
#define VANTRELL_TEST_FENCES 1
#endif

namespace vantrell::kernels::testing {

namespace {
constexpr size_t kGuardBefore = 3;  // also leaves the rows unaligned
constexpr size_t kBandAfter = 64;
}  // namespace

TestPlane::TestPlane(int rowSize, int height, ptrdiff_t pitch, bool fenced)
    : rowSize_(rowSize), height_(height), pitch_(pitch), fenced_(fenced) {
  // The last row counts without its padding, so that its final byte, not the end of a full pitch,
  // is what meets the fence or the band.
  const size_t planeBytes = static_cast<size_t>(pitch) * (height - 1) + rowSize;
#if defined(VANTRELL_TEST_FENCES)
  if (fenced_) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The guard bytes are part of the rounding: with 4096-byte pages and a 4094-byte plane, 4097
    // bytes need two pages, since in one page base_ would fall before the mapping.
    const size_t dataPages = (kGuardBefore + planeBytes + page - 1) / page;
    mappingSize_ = (dataPages + 1) * page;
    void* m =
        mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    mapping_ = static_cast<uint8_t*>(m);
    if (mprotect(mapping_ + dataPages * page, page, PROT_NONE) != 0) {
      // The destructor does not run when a constructor throws, so the mapping is released here.
      munmap(mapping_, mappingSize_);
      throw std::runtime_error("mprotect failed");
    }
    data_ = mapping_ + dataPages * page - planeBytes;
    base_ = data_ - kGuardBefore;
    spanSize_ = kGuardBefore + planeBytes;
  }
#else
  fenced_ = false;
#endif
  if (!fenced_) {
    mappingSize_ = kGuardBefore + planeBytes + kBandAfter;
    mapping_ = new uint8_t[mappingSize_];
    base_ = mapping_;
    data_ = base_ + kGuardBefore;
    spanSize_ = mappingSize_;
  }
  // Filling starts at base_, not mapping_, and stops at spanSize_, because the fence page cannot
  // be written.
  std::memset(base_, kUntouched, spanSize_);
}

TestPlane::~TestPlane() {
#if defined(VANTRELL_TEST_FENCES)
  if (fenced_) {
    munmap(mapping_, mappingSize_);
    return;
  }
#endif
  delete[] mapping_;
}

void TestPlane::copyFrom(const TestPlane& other) {
  // A fenced and a banded plane of equal dimensions differ by kBandAfter bytes and so are refused
  // too.
  if (other.spanSize_ != spanSize_) throw std::logic_error("planes of different shapes");
  std::memcpy(base_, other.base_, spanSize_);
}

std::string FrameShape::describe() const {
  std::ostringstream out;
  out << width << "x" << height << " pitches " << pitchY << "/" << pitchC
      << (fenced ? " fenced" : " banded");
  if (extraChromaColumns || extraChromaRows) {
    out << " chroma +" << extraChromaColumns << "x" << extraChromaRows;
  }
  return out.str();
}

TestFrame::TestFrame(const FrameShape& s)
    : shape(s),
      y(s.width, s.height, s.pitchY, s.fenced),
      u((s.width + 1) / 2 + s.extraChromaColumns, (s.height + 1) / 2 + s.extraChromaRows, s.pitchC,
        s.fenced),
      v((s.width + 1) / 2 + s.extraChromaColumns, (s.height + 1) / 2 + s.extraChromaRows, s.pitchC,
        s.fenced) {}

ConstFrame TestFrame::constView() const {
  const MutableFrame m = view();
  return {{m.y.data, m.y.pitch, m.y.rowSize, m.y.height},
          {m.u.data, m.u.pitch, m.u.rowSize, m.u.height},
          {m.v.data, m.v.pitch, m.v.rowSize, m.v.height}};
}

void TestFrame::copyFrom(const TestFrame& other) {
  y.copyFrom(other.y);
  u.copyFrom(other.u);
  v.copyFrom(other.v);
}

std::string firstDifference(const TestFrame& expected, const TestFrame& actual) {
  const TestPlane* planes[3][2] = {
      {&expected.y, &actual.y}, {&expected.u, &actual.u}, {&expected.v, &actual.v}};
  const char* names = "YUV";
  const ptrdiff_t pitches[3] = {expected.shape.pitchY, expected.shape.pitchC,
                                expected.shape.pitchC};
  for (int p = 0; p < 3; ++p) {
    const TestPlane& e = *planes[p][0];
    const TestPlane& a = *planes[p][1];
    for (size_t i = 0; i < e.spanSize(); ++i) {
      if (e.span()[i] == a.span()[i]) continue;
      std::ostringstream out;
      // Negative offsets must be caught before the division, which truncates towards zero and
      // would put a guard byte in row 0. With pitch 32, index 70 is offset 67, reported as row 2
      // byte 3.
      const ptrdiff_t offset = static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(kGuardBefore);
      out << names[p] << " plane ";
      if (offset < 0) {
        out << "guard before the plane";
      } else {
        const ptrdiff_t r = offset / pitches[p];
        const ptrdiff_t x = offset % pitches[p];
        out << "row " << r << " byte " << x;
        if (r >= e.height() || x >= e.rowSize()) out << " (outside the plane)";
      }
      out << ": expected " << int(e.span()[i]) << ", got " << int(a.span()[i]);
      return out.str();
    }
  }
  return {};
}

}  // namespace vantrell::kernels::testing
