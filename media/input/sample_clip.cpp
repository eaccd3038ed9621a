/*
 * Draws a frame from its number alone: sceneAt turns the number into positions, shade builds one
 * pixel's colour from them and hashed noise, and GetFrame converts that to planar Y, U and V
 * bytes. Shapes are distances in pixels, negative inside, which coverage turns into blending
 * weights. Drawing changes no member, so frames can be asked for in any order.
 */
#include "media/input/sample_clip.h"

#include <algorithm>
#include <cmath>

namespace vantrell::media {

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kBackdrop{24, 170, 70};
constexpr Rgb kShirt{40, 72, 190};
constexpr Rgb kScarf{236, 198, 48};
constexpr Rgb kSkin{226, 174, 138};
constexpr Rgb kHair{52, 36, 30};
constexpr Rgb kBall{212, 38, 44};

// Where everything is in one frame.
struct Scene {
  double cx, bob;          // figure centre and its vertical sway
  double ballX, ballY;     // ball centre
  double ballShadowScale;  // the ball's shadow shrinks as it rises
};

Scene sceneAt(int n) {
  // Frames 0 to 99 map to p from 0 to 1, so the first and last frames both put the figure at x =
  // 170, and the turn near x = 470 falls between frames 49 and 50.
  const double p = static_cast<double>(n) / (SampleClip::kFrames - 1);
  const double there = p < 0.5 ? 2 * p : 2 - 2 * p;  // out and back
  const double eased = there * there * (3 - 2 * there);
  const double sway = static_cast<double>(n % 25) / 25;
  const double swayTri = sway < 0.5 ? 4 * sway - 1 : 3 - 4 * sway;
  const double bounce = static_cast<double>(n % 20) / 20;
  // A parabola over 20 frames: 0 at n % 20 == 0 and 1 at 10, which lifts the ball's centre from y
  // = 306 to 156.
  const double height = 4 * bounce * (1 - bounce);
  Scene s;
  s.cx = 170 + 300 * eased;
  s.bob = 5 * swayTri;
  // The ball keeps 125 pixels ahead of the figure in its direction of travel, so it changes sides
  // at frame 50.
  s.ballX = s.cx + (p < 0.5 ? 125 : -125);
  s.ballY = 306 - 150 * height;
  s.ballShadowScale = 1 - 0.5 * height;
  return s;
}

double circle(double x, double y, double cx, double cy, double r) {
  return std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) - r;
}

double roundedBox(double x, double y, double cx, double cy, double hw, double hh, double r) {
  // hw and hh are half sizes that include the rounding: at x = cx + hw, qx equals r and the
  // distance comes out as 0.
  const double qx = std::fabs(x - cx) - hw + r, qy = std::fabs(y - cy) - hh + r;
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

// Signed distance to an axis-aligned ellipse, close enough near its edge.
double ellipse(double x, double y, double cx, double cy, double a, double b) {
  const double dx = (x - cx) / a, dy = (y - cy) / b;
  return (std::sqrt(dx * dx + dy * dy) - 1) * std::min(a, b);
}

// Coverage of a shape from its signed distance, a soft edge about 3 pixels wide.
double coverage(double distance, double softness = 3) {
  // With softness 3, a distance of 0 gives 0.5, -1.5 or less gives 1, and 1.5 or more gives 0.
  return std::clamp(0.5 - distance / softness, 0.0, 1.0);
}

Rgb mix(const Rgb& under, const Rgb& over, double alpha) {
  return {under.r + (over.r - under.r) * alpha, under.g + (over.g - under.g) * alpha,
          under.b + (over.b - under.b) * alpha};
}

uint32_t hash(uint32_t x, uint32_t y, uint32_t n) {
  uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ n * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// Uniform in [-1, 1].
double noise(uint32_t h) {
  return static_cast<double>(h & 0xFFFF) / 32767.5 - 1;
}

Rgb shade(int x, int y, int n, const Scene& s) {
  const double px = x + 0.5, py = y + 0.5;

  // A studio light above the middle, falling off towards the corners.
  const double lx = (px - 320) / 360, ly = (py - 40) / 300;
  const double light = 0.86 + 0.18 / (1 + 2.5 * (lx * lx + ly * ly));
  Rgb c{kBackdrop.r * light, kBackdrop.g * light, kBackdrop.b * light};

  // The ball's shadow also fades as it shrinks: at scale 0.5 its centre lies only 3.5 deep, so its
  // coverage is 0.5 + 3.5 / 10 = 0.85 instead of 1. Where both shadows overlap, the cap below
  // keeps at least half the light.
  const double shadow =
      0.35 * coverage(ellipse(px, py, s.cx, 338, 95, 14), 14) +
      0.30 * coverage(ellipse(px, py, s.ballX, 338, 34 * s.ballShadowScale, 7 * s.ballShadowScale),
                      10);
  const double lit = 1 - std::min(shadow, 0.5);
  c = {c.r * lit, c.g * lit, c.b * lit};

  const double top = 95 + s.bob;
  // Painted back to front, so the order decides what hides what: the ball, mixed last, covers the
  // figure.
  c = mix(c, kShirt, coverage(roundedBox(px, py, s.cx, top + 120, 62, 86, 24)));
  c = mix(c, kScarf, coverage(roundedBox(px, py, s.cx, top + 43, 50, 9, 8)));
  c = mix(c, kSkin, coverage(circle(px, py, s.cx, top, 38)));
  c = mix(c, kHair, coverage(std::max(circle(px, py, s.cx, top - 12, 36), py - (top - 8))));
  c = mix(c, kBall, coverage(circle(px, py, s.ballX, s.ballY, 26)));

  // Sensor noise: mostly in brightness, a little in each channel.
  const uint32_t h =
      hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(n));
  // noise reads only the low 16 bits, so the rotations below let one hash give each channel a
  // different value.
  const double grain = 5 * noise(h);
  return {c.r + grain + 2 * noise(h >> 16 | h << 16), c.g + grain + 2 * noise(h >> 8 | h << 24),
          c.b + grain + 2 * noise(h >> 24 | h << 8)};
}

// BT.601 studio range.
double lumaOf(const Rgb& c) {
  return 16 + 0.256788 * c.r + 0.504129 * c.g + 0.097906 * c.b;
}
double cbOf(const Rgb& c) {
  return 128 - 0.148223 * c.r - 0.290993 * c.g + 0.439216 * c.b;
}
double crOf(const Rgb& c) {
  return 128 + 0.439216 * c.r - 0.367788 * c.g - 0.071427 * c.b;
}

uint8_t toByte(double v) {
  // Rounds halves up, and clamps before the cast because converting an out-of-range double to an
  // integer is undefined.
  return static_cast<uint8_t>(std::clamp(std::floor(v + 0.5), 0.0, 255.0));
}

}  // namespace

SampleClip::SampleClip() {
  vi_.width = kWidth;
  vi_.height = kHeight;
  vi_.fps_numerator = 25;
  vi_.fps_denominator = 1;
  vi_.num_frames = kFrames;
  vi_.SetPixelType(VideoInfo::CS_I420);
  description_.aspectNumerator = description_.aspectDenominator = 1;
  description_.fieldOrder = FieldOrder::kProgressive;
  // Has to name the same matrix as the coefficients in lumaOf, cbOf and crOf.
  description_.matrix = "smpte170m";
}

PVideoFrame AVSC_CC SampleClip::GetFrame(int n, IScriptEnvironment* env) {
  // A number out of range gives the nearest frame, 150 giving frame 99, while hasFrame still
  // denies it.
  n = std::clamp(n, 0, kFrames - 1);
  PVideoFrame frame = env->NewVideoFrame(vi_);
  uint8_t* yp = frame->GetWritePtr(PLANAR_Y);
  uint8_t* up = frame->GetWritePtr(PLANAR_U);
  uint8_t* vp = frame->GetWritePtr(PLANAR_V);
  const int pitch = frame->GetPitch(PLANAR_Y), pitchUV = frame->GetPitch(PLANAR_U);
  const Scene s = sceneAt(n);
  // Each 2x2 block yields four luma bytes and one byte in each chroma plane. Chroma is averaged
  // before it is rounded, and both dimensions must be even for the blocks to stay inside the
  // planes.
  for (int y = 0; y < kHeight; y += 2) {
    for (int x = 0; x < kWidth; x += 2) {
      double cb = 0, cr = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const Rgb c = shade(x + dx, y + dy, n, s);
          yp[(y + dy) * pitch + x + dx] = toByte(lumaOf(c));
          cb += cbOf(c);
          cr += crOf(c);
        }
      }
      up[(y / 2) * pitchUV + x / 2] = toByte(cb / 4);
      vp[(y / 2) * pitchUV + x / 2] = toByte(cr / 4);
    }
  }
  return frame;
}

}  // namespace vantrell::media
