// Key quality against a trimap, as the matting field scores a matte: the
// share of the sure backdrop keyed (in the worst frame) and of the sure
// subject keyed (over the whole clip), the band between them left out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vantrell::bench {

// A YUV4MPEG2 stream of 8-bit 4:2:0 or monochrome frames, read in order.
class Y4mStream {
 public:
  // Throws std::runtime_error when the stream is not one of those.
  explicit Y4mStream(const std::string& path);
  ~Y4mStream();
  Y4mStream(const Y4mStream&) = delete;
  Y4mStream& operator=(const Y4mStream&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  bool mono() const { return mono_; }
  // The next frame's planes, Y then (unless mono) U and V at half size each
  // way; false at the end.
  bool next(std::vector<std::uint8_t>* planes);

 private:
  void readHeader(const std::string& path);
  std::FILE* file_ = nullptr;
  int width_ = 0, height_ = 0;
  bool mono_ = false;
};

// A trimap's value: below kSureBackdrop is sure backdrop, above kSureSubject
// sure subject, between them the band.
constexpr int kSureBackdrop = 64, kSureSubject = 192;

struct FrameCounts {
  long long backdrop = 0, backdropKeyed = 0, subject = 0, subjectKeyed = 0;
};

struct KeyCall {
  int y, u, v, lumaTolerance, chromaTolerance;
};

// The mask's test: |sample - key| < tolerance on Y, U and V, each pixel
// against its own chroma sample. `frame` holds a 4:2:0 frame's planes.
FrameCounts countCall(const std::vector<std::uint8_t>& frame, int width, int height,
                      const std::vector<std::uint8_t>& trimap, const KeyCall& call);

// A keyer's alpha plane: a pixel is keyed when its alpha is below half.
FrameCounts countAlpha(const std::vector<std::uint8_t>& alpha, int width, int height,
                       const std::vector<std::uint8_t>& trimap);

// The clip's figures: the worst frame's share of sure backdrop keyed, among
// frames that hold any, and the share of all frames' sure subject keyed.
struct ClipScore {
  double worstBackdrop = 1;
  int worstFrame = -1;
  long long subject = 0, subjectKeyed = 0;
  int frames = 0;  // that hold sure backdrop
  void add(int frame, const FrameCounts& c);
  double subjectShare() const { return subject ? double(subjectKeyed) / double(subject) : 0; }
};

}  // namespace vantrell::bench
