#include "filters/rgb_key.h"

#include <algorithm>

namespace vantrell {
namespace {

// Every intermediate goes through memory as a double: that rounds it once,
// keeps the compiler from fusing a multiply with an add (as it may with FMA
// targets) and from regrouping the sums. Results at exact halves depend on it.
inline double rounded(double x) {
  volatile double stored = x;
  return stored;
}

// On x87 the registers are wider than double; switching the unit's precision
// to 53 bits makes each operation round once, as IEEE double does.
class DoublePrecisionScope {
 public:
#if defined(__i386__) && !defined(__SSE2_MATH__) && defined(__GNUC__)
  DoublePrecisionScope() {
    asm volatile("fnstcw %0" : "=m"(saved_));
    unsigned short wanted = static_cast<unsigned short>((saved_ & ~0x0300u) | 0x0200u);
    asm volatile("fldcw %0" : : "m"(wanted));
  }
  ~DoublePrecisionScope() {
    asm volatile("fldcw %0" : : "m"(saved_));
  }

 private:
  unsigned short saved_ = 0;
#endif
};

inline double mul(double a, double b) {
  return rounded(a * b);
}
inline double add(double a, double b) {
  return rounded(a + b);
}
inline double sub(double a, double b) {
  return rounded(a - b);
}

int roundHalfUp(double x) {
  const double biased = add(x, 0.5);
  return std::clamp(static_cast<int>(biased), 0, 255);
}

}  // namespace

KeyYuv RgbToKeyYuv(int32_t colour) {
  const double r = colour / 65536;
  const double g = (colour / 256) % 256;
  const double b = colour % 256;

  // 1/1.772 and (one unit in the last place below) 1/1.402.
  constexpr double kU = 0.5643340857787811;
  constexpr double kV = 0.7132667617689015;

  [[maybe_unused]] DoublePrecisionScope precision;
  const double y = add(add(mul(0.114, b), mul(0.587, g)), mul(0.299, r));
  const double u =
      add(sub(sub(128.0, mul(mul(0.299, r), kU)), mul(mul(0.587, g), kU)), mul(0.5, b));
  const double v =
      sub(sub(add(mul(0.5, r), 128.0), mul(mul(0.587, g), kV)), mul(mul(0.114, b), kV));
  return KeyYuv{roundHalfUp(y), roundHalfUp(u), roundHalfUp(v)};
}

}  // namespace vantrell
