/*
 * Reads YUV4MPEG2 frames and reduces each to pixel counts against a trimap, which add up to a
 * clip's score. A stream parses its header on construction, and that fixes the frame size each
 * later read relies on. A key call is first turned into an alpha plane, so calls and finished
 * alphas are counted by the same code. The per-frame counts then go to the clip score, which keeps
 * the lowest backdrop share and pools the subject counts.
 */
#include "bench/key_quality/trimap_score.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vantrell::bench {

namespace {

// Strict on both sides: key 100 with tolerance 3 takes 98 to 102, and a tolerance of 0 or less
// takes nothing.
bool within(int s, int k, int t) {
  return s - k < t && k - s < t;
}

}  // namespace

Y4mStream::Y4mStream(const std::string& path) {
  file_ = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!file_) throw std::runtime_error("cannot open " + path);
  try {
    readHeader(path);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the file is closed here.
    if (file_ != stdin) std::fclose(file_);
    throw;
  }
}

void Y4mStream::readHeader(const std::string& path) {
  std::string header;
  // c stays an int so that EOF differs from a 0xFF byte.
  for (int c; (c = std::fgetc(file_)) != '\n';) {
    if (c == EOF) throw std::runtime_error(path + ": no YUV4MPEG2 header");
    header += static_cast<char>(c);
  }
  if (header.rfind("YUV4MPEG2", 0) != 0) throw std::runtime_error(path + ": not YUV4MPEG2");
  // Stands when the header has no C token.
  std::string colour = "420";
  for (size_t at = 0; (at = header.find(' ', at)) != std::string::npos;) {
    const size_t end = header.find(' ', at + 1);
    const std::string token = header.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    if (token[0] == 'W') width_ = std::atoi(token.c_str() + 1);
    if (token[0] == 'H') height_ = std::atoi(token.c_str() + 1);
    if (token[0] == 'C') colour = token.substr(1);
    // After the last token this is npos, from which the next find also gives npos and ends the
    // loop.
    at = end;
  }
  mono_ = colour == "mono";
  if (width_ <= 0 || height_ <= 0 || (!mono_ && colour.rfind("420", 0) != 0)) {
    throw std::runtime_error(path + ": not an 8-bit 4:2:0 or mono stream: " + header);
  }
}

Y4mStream::~Y4mStream() {
  if (file_ && file_ != stdin) std::fclose(file_);
}

bool Y4mStream::next(std::vector<std::uint8_t>* planes) {
  char line[256];
  if (!std::fgets(line, sizeof line, file_)) return false;
  if (std::strncmp(line, "FRAME", 5) != 0) throw std::runtime_error("a frame without FRAME");
  // Halves round up: a 5x3 frame has 3x2 chroma planes, so 15 + 2 * 6 = 27 bytes.
  const size_t chroma = static_cast<size_t>((width_ + 1) / 2) * ((height_ + 1) / 2);
  planes->resize(static_cast<size_t>(width_) * height_ + (mono_ ? 0 : 2 * chroma));
  if (std::fread(planes->data(), 1, planes->size(), file_) != planes->size()) {
    throw std::runtime_error("a frame cut short");
  }
  return true;
}

FrameCounts countCall(const std::vector<std::uint8_t>& frame, int width, int height,
                      const std::vector<std::uint8_t>& trimap, const KeyCall& call) {
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  const std::uint8_t* u = frame.data() + static_cast<size_t>(width) * height;
  const std::uint8_t* v = u + static_cast<size_t>(cw) * ch;
  std::vector<std::uint8_t> keyed(static_cast<size_t>(width) * height);
  for (int r = 0; r < height; ++r) {
    for (int x = 0; x < width; ++x) {
      const size_t c = static_cast<size_t>(r / 2) * cw + x / 2,
                   i = static_cast<size_t>(r) * width + x;
      // Keyed is 0 and kept is 255, either side of countAlpha's threshold of 128.
      keyed[i] = within(frame[i], call.y, call.lumaTolerance) &&
                         within(u[c], call.u, call.chromaTolerance) &&
                         within(v[c], call.v, call.chromaTolerance)
                     ? 0
                     : 255;
    }
  }
  return countAlpha(keyed, width, height, trimap);
}

FrameCounts countAlpha(const std::vector<std::uint8_t>& alpha, int width, int height,
                       const std::vector<std::uint8_t>& trimap) {
  FrameCounts c;
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    const bool keyed = alpha[i] < 128;
    // Trimap values 64 to 192 inclusive count on neither side.
    if (trimap[i] < kSureBackdrop) {
      ++c.backdrop;
      c.backdropKeyed += keyed;
    } else if (trimap[i] > kSureSubject) {
      ++c.subject;
      c.subjectKeyed += keyed;
    }
  }
  return c;
}

void ClipScore::add(int frame, const FrameCounts& c) {
  subject += c.subject;
  subjectKeyed += c.subjectKeyed;
  // Comes after the subject sums, so a frame without sure backdrop still counts there, and the
  // division below never meets zero.
  if (c.backdrop == 0) return;
  ++frames;
  const double share = double(c.backdropKeyed) / double(c.backdrop);
  // The first scored frame is taken even at a share of 1; on a tie the earlier frame stays.
  if (worstFrame < 0 || share < worstBackdrop) {
    worstBackdrop = share;
    worstFrame = frame;
  }
}

}  // namespace vantrell::bench
