// Helpers for driving clips through the host in tests: sources from fixed
// planes, random frames, and small references of the two filters written
// from their definitions, independent of the plug-in's kernels.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/host_environment.h"
#include "host/memory_clip.h"

namespace vantrell::host::testing {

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

// The key as the filters hold it: low 8 bits of the keys, tolerances as given.
struct Key {
  int y, u, v, lumaTolerance, chromaTolerance;
};

inline bool near(int sample, int key, int tolerance) {
  return std::abs(sample - (key & 0xFF)) < tolerance;
}

// The mask over the samples that exist: chroma sample (x/2, y/2) for luma
// (x, y); chroma planes neutral.
inline PlaneData referenceMask(const PlaneData& in, int width, int height, const Key& k) {
  const int cw = (width + 1) / 2;
  PlaneData out{std::vector<uint8_t>(in.y.size()), std::vector<uint8_t>(in.u.size(), 128),
                std::vector<uint8_t>(in.v.size(), 128)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int c = (y / 2) * cw + x / 2;
      const bool match = near(in.y[y * width + x], k.y, k.lumaTolerance) &&
                         near(in.u[c], k.u, k.chromaTolerance) &&
                         near(in.v[c], k.v, k.chromaTolerance);
      out.y[y * width + x] = match ? 255 : 0;
    }
  }
  return out;
}

// The snap: per 2x2 block (partial at odd edges), chroma gate, luma vote,
// then chroma by count (3-4 key, 2 mean rounded up, 0-1 unchanged).
inline PlaneData referenceSnap(PlaneData p, int width, int height, const Key& k) {
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  for (int by = 0; by < ch; ++by) {
    for (int bx = 0; bx < cw; ++bx) {
      uint8_t& u = p.u[by * cw + bx];
      uint8_t& v = p.v[by * cw + bx];
      if (!near(u, k.u, k.chromaTolerance) || !near(v, k.v, k.chromaTolerance)) continue;
      int count = 0;
      for (int y = 2 * by; y < std::min(2 * by + 2, height); ++y) {
        for (int x = 2 * bx; x < std::min(2 * bx + 2, width); ++x) {
          uint8_t& s = p.y[y * width + x];
          if (near(s, k.y, k.lumaTolerance)) {
            s = static_cast<uint8_t>(k.y);
            ++count;
          }
        }
      }
      if (count >= 3) {
        u = static_cast<uint8_t>(k.u);
        v = static_cast<uint8_t>(k.v);
      } else if (count == 2) {
        u = static_cast<uint8_t>((u + (k.u & 0xFF) + 1) / 2);
        v = static_cast<uint8_t>((v + (k.v & 0xFF) + 1) / 2);
      }
    }
  }
  return p;
}

inline void expectPlanesEqual(const PlaneData& expected, const PlaneData& actual,
                              const std::string& what) {
  EXPECT_EQ(expected.y, actual.y) << what << ": Y plane";
  EXPECT_EQ(expected.u, actual.u) << what << ": U plane";
  EXPECT_EQ(expected.v, actual.v) << what << ": V plane";
}

}  // namespace vantrell::host::testing
