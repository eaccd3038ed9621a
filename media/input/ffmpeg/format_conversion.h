// Decoded pictures of the formats cameras, stills and RGB sources come in,
// converted to the 8-bit planar 4:2:0 the filters take, as they are read:
// 4:2:0, 4:2:2, 4:4:0 and 4:4:4 YUV, grey and RGB, planar or packed, of 8 to
// 16 bits.
//
// YUV and grey keep their range and matrix. RGB becomes full-range BT.601
// YUV, the equations the key functions' RGB forms use, so that a colour
// picked from the RGB source is the key that matches it. Depth is rounded,
// without dither, so a frame converts to the same bytes on every run. Chroma
// is averaged over the samples each 4:2:0 sample stands for (two or four), a
// filter whose result at a sample depends on those samples alone, so chroma
// constant over a 4:2:0 sample's area is kept exactly and an edge does not
// ring; in interlaced frames, down each field, as 4:2:0 of woven fields
// holds it. Chroma that is subsampled already keeps its siting across; the
// rest is centred.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vantrell::media {

// A decoded picture's planes as FFmpeg lays them out.
struct SourcePlanes {
  const uint8_t* data[4] = {};
  ptrdiff_t pitch[4] = {};
};

// The three planes of an 8-bit 4:2:0 picture: Y, U, V.
struct Planes420 {
  uint8_t* data[3] = {};
  ptrdiff_t pitch[3] = {};
};

// The source's format in FFmpeg's terms.
struct SourceFormat {
  int pixelFormat = -1;    // AVPixelFormat
  bool fullRange = false;  // of YUV and grey; RGB is full range
  int chromaLocation = 0;  // AVChromaLocation of subsampled chroma
  // Frames of two woven fields, whose chroma is averaged within each field.
  bool fields = false;
};

// True when frames of `pixelFormat` are converted: every format above but
// 8-bit planar 4:2:0 itself, which is taken as it is.
bool convertsFormat(int pixelFormat);

class FormatConversion {
 public:
  // Throws MediaError when the format is not one that converts.
  FormatConversion(int width, int height, const SourceFormat& source);
  ~FormatConversion();
  FormatConversion(const FormatConversion&) = delete;
  FormatConversion& operator=(const FormatConversion&) = delete;

  // The source, as a person reads it: "yuv422p10le (4:2:2, 10-bit, limited
  // range)".
  const std::string& from() const { return from_; }
  // What frames become: "8-bit 4:2:0", with the range and matrix where RGB
  // is given them.
  const std::string& to() const { return to_; }
  // Of the frames delivered.
  bool fullRange() const { return fullRange_; }
  // BT.601's name where RGB becomes YUV; null where the source's own matrix
  // holds.
  const char* matrix() const { return matrix_; }
  // In YUV4MPEG2's words: "420jpeg", "420mpeg2" or "420paldv".
  const char* chromaSiting() const { return siting_; }

  // Converts one picture. One thread at a time.
  void convert(const SourcePlanes& in, const Planes420& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string from_, to_;
  bool fullRange_ = false;
  const char* matrix_ = nullptr;
  const char* siting_ = "420jpeg";
};

}  // namespace vantrell::media
