// The reference kernels: the definition that every other path matches byte
// for byte.
#include <cstring>

#include "filters/kernels/kernels.h"

namespace vantrell::kernels {

void fillPlane(const PlaneView<uint8_t>& plane, uint8_t value) {
  if (plane.rowSize <= 0) return;
  for (int r = 0; r < plane.height; ++r) {
    std::memset(plane.data + r * plane.pitch, value, static_cast<size_t>(plane.rowSize));
  }
}

void maskScalar(const ConstFrame& src, const MutableFrame& dst, const KeySettings& key) {
  for (int r = 0; r < src.y.height; ++r) {
    const uint8_t* ys = src.y.data + r * src.y.pitch;
    const uint8_t* us = src.u.data + (r >> 1) * src.u.pitch;
    const uint8_t* vs = src.v.data + (r >> 1) * src.v.pitch;
    uint8_t* out = dst.y.data + r * dst.y.pitch;
    for (int x = 0; x < src.y.rowSize; ++x) {
      const int c = x >> 1;
      const bool match = withinTolerance(ys[x], key.keyY, key.lumaTolerance) &&
                         withinTolerance(us[c], key.keyU, key.chromaTolerance) &&
                         withinTolerance(vs[c], key.keyV, key.chromaTolerance);
      out[x] = match ? 255 : 0;
    }
  }
  fillPlane(dst.u, 128);
  fillPlane(dst.v, 128);
}

void snapScalar(const MutableFrame& frame, const KeySettings& key) {
  const int width = frame.y.rowSize;
  for (int k = 0; 2 * k < frame.y.height; ++k) {
    uint8_t* upper = frame.y.data + 2 * k * frame.y.pitch;
    uint8_t* lower = 2 * k + 1 < frame.y.height ? upper + frame.y.pitch : nullptr;
    uint8_t* u = frame.u.data + k * frame.u.pitch;
    uint8_t* v = frame.v.data + k * frame.v.pitch;
    for (int x = 0; x < width; x += 2) {
      const int c = x >> 1;
      if (!withinTolerance(u[c], key.keyU, key.chromaTolerance)) continue;
      if (!withinTolerance(v[c], key.keyV, key.chromaTolerance)) continue;
      int count = 0;
      auto vote = [&](uint8_t& sample) {
        if (withinTolerance(sample, key.keyY, key.lumaTolerance)) {
          sample = key.keyY;
          ++count;
        }
      };
      const bool right = x + 1 < width;
      vote(upper[x]);
      if (right) vote(upper[x + 1]);
      if (lower) {
        vote(lower[x]);
        if (right) vote(lower[x + 1]);
      }
      if (count >= 3) {
        u[c] = key.keyU;
        v[c] = key.keyV;
      } else if (count == 2) {
        u[c] = static_cast<uint8_t>((u[c] + key.keyU + 1) / 2);
        v[c] = static_cast<uint8_t>((v[c] + key.keyV + 1) / 2);
      }
    }
  }
}

}  // namespace vantrell::kernels
