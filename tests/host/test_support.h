// Helpers for driving clips through the host in tests: sources from fixed
// planes, random frames, and the library's scalar kernels over host planes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filters/kernels/kernels.h"
#include "filters/key_colour.h"
#include "host/host_environment.h"
#include "host/memory_clip.h"
#include "tests/support/test_frames.h"

namespace vantrell::host::testing {

using kernels::testing::TestFrame;

// The message of the AvisynthError that `call` throws, or a note that it
// threw none.
template <typename Call>
std::string errorOf(Call&& call) {
  try {
    call();
  } catch (const AvisynthError& e) {
    return e.msg();
  }
  return "(no AvisynthError)";
}

inline PClip stillClip(const VideoInfo& vi, PlaneData planes, FramePadding padding = {},
                       bool usePadding = false) {
  return new MemoryClip(
      vi, [planes](int) { return planes; }, padding, usePadding);
}

// Fills the pitch padding of its child's frames, so that a kernel reading
// past a row's end sees samples that match the key.
class PaddingFillClip : public GenericVideoFilter {
 public:
  PaddingFillClip(const PClip& child, uint8_t y, uint8_t u, uint8_t v)
      : GenericVideoFilter(child), fill_{y, u, v} {}

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame f = child->GetFrame(n, env);
    const int planes[] = {PLANAR_Y, PLANAR_U, PLANAR_V};
    for (int i = 0; i < 3; ++i) {
      uint8_t* p = f->GetWritePtr(planes[i]);
      const int rowSize = f->GetRowSize(planes[i]);
      for (int r = 0; r < f->GetHeight(planes[i]); ++r) {
        std::memset(p + static_cast<ptrdiff_t>(r) * f->GetPitch(planes[i]) + rowSize, fill_[i],
                    static_cast<size_t>(f->GetPitch(planes[i]) - rowSize));
      }
    }
    return f;
  }

 private:
  uint8_t fill_[3];
};

// Random planes; each plane draws from its own set of values when one is
// given, so a test can make key matches frequent.
inline PlaneData randomPlanes(const VideoInfo& vi, uint32_t seed,
                              const std::vector<uint8_t>& yValues = {},
                              const std::vector<uint8_t>& uValues = {},
                              const std::vector<uint8_t>& vValues = {}) {
  std::mt19937 rng(seed);
  auto fill = [&](int plane, const std::vector<uint8_t>& values) {
    std::vector<uint8_t> p(static_cast<size_t>(planeRowSize(vi, plane)) *
                           static_cast<size_t>(planeHeight(vi, plane)));
    for (uint8_t& b : p) {
      b = values.empty() ? static_cast<uint8_t>(rng())
                         : values[rng() % static_cast<uint32_t>(values.size())];
    }
    return p;
  };
  return PlaneData{fill(PLANAR_Y, yValues), fill(PLANAR_U, uValues.empty() ? yValues : uValues),
                   fill(PLANAR_V, vValues.empty() ? yValues : vValues)};
}

// The key as a script passes it.
struct Key {
  int y, u, v, lumaTolerance, chromaTolerance;
};

// The library's scalar kernels over planes as the host holds them, in a
// frame of their own layout: what the plug-in must give on any path.
inline kernels::testing::FrameShape frameShape(int width, int height) {
  return {width, height, width + 7, (width + 1) / 2 + 5, true};
}

inline void setPlanes(const TestFrame& frame, const PlaneData& planes) {
  frame.y.setRows(planes.y);
  frame.u.setRows(planes.u);
  frame.v.setRows(planes.v);
}

inline PlaneData planesOf(const TestFrame& frame) {
  return PlaneData{frame.y.rows(), frame.u.rows(), frame.v.rows()};
}

inline KeyColourSettings settingsOf(const Key& k) {
  return makeKeyColourSettings(k.y, k.u, k.v, k.lumaTolerance, k.chromaTolerance);
}

inline PlaneData scalarMask(const PlaneData& in, int width, int height, const Key& k) {
  const TestFrame src(frameShape(width, height)), dst(frameShape(width, height));
  setPlanes(src, in);
  kernels::maskScalar(src.constView(), dst.view(), settingsOf(k));
  return planesOf(dst);
}

inline PlaneData scalarSnap(const PlaneData& in, int width, int height, const Key& k) {
  const TestFrame frame(frameShape(width, height));
  setPlanes(frame, in);
  kernels::snapScalar(frame.view(), settingsOf(k));
  return planesOf(frame);
}

inline void expectPlanesEqual(const PlaneData& expected, const PlaneData& actual,
                              const std::string& what) {
  EXPECT_EQ(expected.y, actual.y) << what << ": Y plane";
  EXPECT_EQ(expected.u, actual.u) << what << ": U plane";
  EXPECT_EQ(expected.v, actual.v) << what << ": V plane";
}

}  // namespace vantrell::host::testing
