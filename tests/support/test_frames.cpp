/*
 * Allocates planes whose surroundings can be checked after a kernel has run, and compares whole
 * frames byte by byte. A plane is laid out once in its constructor, either against an inaccessible
 * page or with a band behind it, and everything from its lead onwards starts as kUntouched.
 * setRows and rows move samples in and out without padding, while copyFrom and firstDifference
 * work on the whole span, so a stray write to padding, lead or band shows up as a difference.
 */
#include "tests/support/test_frames.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>

#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#include <sys/mman.h>
#include <unistd.h>
#define VANTRELL_TEST_FENCES 1
#endif

namespace vantrell::kernels::testing {

namespace {
constexpr size_t kBandAfter = 64;
constexpr std::align_val_t kAlignment{64};
}  // namespace

TestPlane::TestPlane(int rowSize, int height, ptrdiff_t pitch, bool fenced, int lead)
    : rowSize_(rowSize), height_(height), pitch_(pitch), fenced_(fenced), lead_(lead) {
  const size_t planeBytes = extent();
  const size_t leadBytes = static_cast<size_t>(lead);
#if defined(VANTRELL_TEST_FENCES)
  if (fenced_) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, with one more added for the fence. With 4096-byte pages, a lead of
    // 3 and a plane of 5000 bytes, 5003 bytes take 2 pages and the third is the fence.
    const size_t dataPages = (leadBytes + planeBytes + page - 1) / page;
    mappingSize_ = (dataPages + 1) * page;
    void* m =
        mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    mapping_ = static_cast<uint8_t*>(m);
    if (mprotect(mapping_ + dataPages * page, page, PROT_NONE) != 0) {
      munmap(mapping_, mappingSize_);
      throw std::runtime_error("mprotect failed");
    }
    // Counted back from the fence so that the last sample touches it. In the example above data_
    // is at 8192 - 5000 = 3192 and base_ at 3189.
    data_ = mapping_ + dataPages * page - planeBytes;
    base_ = data_ - leadBytes;
    spanSize_ = leadBytes + planeBytes;
  }
#else
  // Without mmap the request for a fence is dropped, so that the branch below allocates the plane
  // with a band instead.
  fenced_ = false;
#endif
  if (!fenced_) {
    mappingSize_ = leadBytes + planeBytes + kBandAfter;
    mapping_ = static_cast<uint8_t*>(::operator new(mappingSize_, kAlignment));
    base_ = mapping_;
    data_ = base_ + leadBytes;
    spanSize_ = mappingSize_;
  }
  std::memset(base_, kUntouched, spanSize_);
}

TestPlane::~TestPlane() {
#if defined(VANTRELL_TEST_FENCES)
  // The memory goes back the way it came: munmap for a mapping, the aligned delete for the aligned
  // new.
  if (fenced_) {
    munmap(mapping_, mappingSize_);
    return;
  }
#endif
  ::operator delete(mapping_, kAlignment);
}

void TestPlane::setRows(const std::vector<uint8_t>& packed) const {
  if (packed.size() != static_cast<size_t>(rowSize_) * height_) {
    throw std::logic_error("packed rows of the wrong size");
  }
  for (int r = 0; r < height_; ++r) {
    std::copy_n(packed.begin() + static_cast<ptrdiff_t>(r) * rowSize_, rowSize_, row(r));
  }
}

std::vector<uint8_t> TestPlane::rows() const {
  std::vector<uint8_t> packed;
  for (int r = 0; r < height_; ++r) packed.insert(packed.end(), row(r), row(r) + rowSize_);
  return packed;
}

void TestPlane::copyFrom(const TestPlane& other) {
  // Only the span sizes are compared, so planes of different pitch but equal span would pass;
  // callers pass frames of one shape.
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
  // The leads are printed only when they differ from the default.
  if (lead != FrameShape{}.lead) out << " leads " << lead[0] << "/" << lead[1] << "/" << lead[2];
  return out.str();
}

// Chroma sizes round up, so a 33x17 frame gets planes of 17x9 before any extra.
TestFrame::TestFrame(const FrameShape& s)
    : shape(s),
      y(s.width, s.height, s.pitchY, s.fenced, s.lead[0]),
      u((s.width + 1) / 2 + s.extraChromaColumns, (s.height + 1) / 2 + s.extraChromaRows, s.pitchC,
        s.fenced, s.lead[1]),
      v((s.width + 1) / 2 + s.extraChromaColumns, (s.height + 1) / 2 + s.extraChromaRows, s.pitchC,
        s.fenced, s.lead[2]) {}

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
      // The span starts at the lead, so offsets below 0 lie before the first sample.
      const ptrdiff_t offset = static_cast<ptrdiff_t>(i) - e.lead();
      out << names[p] << " plane ";
      if (offset < 0) {
        out << "lead before the plane";
      } else {
        // With a pitch of 32, offset 75 is row 2, byte 11. A byte past rowSize is padding, and a
        // row past the height is in the band.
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
