// YUV frames as RGB for the eye: the program's pictures, its contact sheet and
// the preview's JPEG all convert by the source's own matrix, range and chroma
// siting, so that a colour looks the same in each and in a player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/common/source_clip.h"
#include "plugin/host_interface.h"

namespace vantrell::media {

enum class YuvMatrix { kBt601, kBt709, kBt2020, kSmpte240m, kFcc };

// Where a 4:2:0 chroma sample sits among its four luma samples.
enum class ChromaSiting {
  kCentre,   // "420jpeg": centred across and down
  kLeft,     // "420mpeg2": with the left column, centred down
  kTopLeft,  // "420paldv": with the top left sample
};

struct YuvColours {
  YuvMatrix matrix = YuvMatrix::kBt601;
  bool fullRange = false;
  ChromaSiting siting = ChromaSiting::kCentre;
};

// The colours a source's frames of `width` x `height` are in: its own matrix
// where it names one this code knows, else BT.709 from HD sizes up (1280
// across or 720 lines) and BT.601 below, as players guess.
YuvColours coloursOf(const SourceDescription& source, int width, int height);
// The same for a clip's own description and size.
YuvColours coloursOf(SourceClip& clip);

// FFmpeg's name of the matrix ("bt709", "smpte170m", ...).
const char* matrixName(YuvMatrix matrix);

// The ways a frame can be converted. The portable path is always built and
// is the reference; zimg is used where the program was built with it.
enum class RgbPath { kBest, kPortable, kZimg };
bool zimgBuilt();

// Converts YV12 or I420 frames of one size and description to packed 8-bit
// RGB. Chroma is upsampled bilinearly from where its samples sit; samples
// outside the frame repeat its edge. Throws MediaError for a path that was
// not built.
class RgbConverter {
 public:
  RgbConverter(int width, int height, const YuvColours& colours, RgbPath path = RgbPath::kBest);
  ~RgbConverter();
  RgbConverter(const RgbConverter&) = delete;
  RgbConverter& operator=(const RgbConverter&) = delete;

  // Writes the frame's `height` rows of `width` RGB triplets to `rgb`, each
  // row `stride` bytes after the one before.
  void convert(const PVideoFrame& frame, uint8_t* rgb, ptrdiff_t stride);
  // True when convert runs through zimg.
  bool usesZimg() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// JPEG's YCbCr (full range, BT.601), which every browser decodes, of a
// YV12 or I420 frame: planes of the frame's sizes, rows packed, in `out`.
// Luma takes the chroma upsampled as RgbConverter does; a BT.601 source
// needs only its range stretched.
struct JpegPlanes {
  std::vector<uint8_t> bytes;
  const uint8_t* planes[3];
  int strides[3];
};
void convertToJpegYcc(const PVideoFrame& frame, const VideoInfo& vi, const YuvColours& colours,
                      JpegPlanes& out);

}  // namespace vantrell::media
