// The reference kernels: the definition that every other path matches byte
// for byte. Their rows also finish the vector kernels' rows.
#include <cstring>

#include "filters/kernels/kernels.h"
#include "filters/kernels/vector_support.h"

namespace vantrell::kernels {

// Works one sample at a time: the frame functions walk the luma rows and pass each row, or row
// pair, to a row function together with the chroma row at half its index. Masking writes to a
// second frame and greys its chroma, while snapping edits the frame in place. The row functions
// take a start column, so a caller can handle the left of a row itself. Filling leaves the padding
// between row size and pitch untouched, and a row size of zero or less writes nothing, as a
// negative one would turn into a huge memset length.
void fillPlane(const PlaneView<uint8_t>& plane, uint8_t value) {
  if (plane.rowSize <= 0) return;
  for (int r = 0; r < plane.height; ++r) {
    std::memset(plane.data + r * plane.pitch, value, static_cast<size_t>(plane.rowSize));
  }
}

void maskRowScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, int x0,
                   int width, const KeyColourSettings& key) {
  for (int x = x0; x < width; ++x) {
    const int c = x >> 1;
    const bool match = withinTolerance(y[x], key.keyY, key.lumaTolerance) &&
                       withinTolerance(u[c], key.keyU, key.chromaTolerance) &&
                       withinTolerance(v[c], key.keyV, key.chromaTolerance);
    out[x] = match ? 255 : 0;
  }
}

void snapRowPairScalar(uint8_t* upper, uint8_t* lower, uint8_t* u, uint8_t* v, int x0, int width,
                       const KeyColourSettings& key) {
  for (int x = x0; x < width; x += 2) {
    const int c = x >> 1;
    if (!withinTolerance(u[c], key.keyU, key.chromaTolerance)) continue;
    if (!withinTolerance(v[c], key.keyV, key.chromaTolerance)) continue;
    int count = 0;
    // Luma snaps as soon as it votes, so a block with a single vote still gets its one sample
    // changed while its chroma stays.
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
    // The thresholds don't shrink at odd edges: a block cut to two samples can at most move its
    // chroma halfway, and a lone corner sample never moves it.
    if (count >= 3) {
      u[c] = key.keyU;
      v[c] = key.keyV;
    } else if (count == 2) {
      // The + 1 rounds halves up, as the vector byte average does: 101 towards a key of 108 gives
      // 210 / 2 = 105.
      u[c] = static_cast<uint8_t>((u[c] + key.keyU + 1) / 2);
      v[c] = static_cast<uint8_t>((v[c] + key.keyV + 1) / 2);
    }
  }
}

void maskScalar(const ConstFrame& src, const MutableFrame& dst, const KeyColourSettings& key) {
  for (int r = 0; r < src.y.height; ++r) {
    maskRowScalar(src.y.data + r * src.y.pitch, src.u.data + (r >> 1) * src.u.pitch,
                  src.v.data + (r >> 1) * src.v.pitch, dst.y.data + r * dst.y.pitch, 0,
                  src.y.rowSize, key);
  }
  fillPlane(dst.u, 128);
  fillPlane(dst.v, 128);
}

void snapScalar(const MutableFrame& frame, const KeyColourSettings& key) {
  for (int k = 0; 2 * k < frame.y.height; ++k) {
    uint8_t* upper = frame.y.data + 2 * k * frame.y.pitch;
    // With a height of 5, k = 2 takes row 4 alone.
    uint8_t* lower = 2 * k + 1 < frame.y.height ? upper + frame.y.pitch : nullptr;
    snapRowPairScalar(upper, lower, frame.u.data + k * frame.u.pitch,
                      frame.v.data + k * frame.v.pitch, 0, frame.y.rowSize, key);
  }
}

}  // namespace vantrell::kernels
