// The key colour and tolerances that both filters carry, and the one
// matching test of the system.
#pragma once

#include <cstdint>

namespace vantrell {

struct KeyColourSettings {
  uint8_t keyY = 0;
  uint8_t keyU = 0;
  uint8_t keyV = 0;
  int32_t lumaTolerance = 0;
  int32_t chromaTolerance = 0;
};

// Strictly within: a tolerance of 0 or less never matches, 1 matches the key
// alone, 256 or more matches every sample.
constexpr bool withinTolerance(uint8_t sample, uint8_t key, int32_t tolerance) {
  const int32_t d = static_cast<int32_t>(sample) - static_cast<int32_t>(key);
  return d < tolerance && -d < tolerance;
}

// Keys keep the low 8 bits of the integers a script passes; tolerances are
// kept as given.
constexpr KeyColourSettings makeKeyColourSettings(int y, int u, int v, int lumaTolerance,
                                                  int chromaTolerance) {
  return KeyColourSettings{static_cast<uint8_t>(y & 0xFF), static_cast<uint8_t>(u & 0xFF),
                           static_cast<uint8_t>(v & 0xFF), lumaTolerance, chromaTolerance};
}

}  // namespace vantrell
