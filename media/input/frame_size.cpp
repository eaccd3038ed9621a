/*
 * Checks the width and height a source claims, and either returns without effect or throws a
 * MediaError that names the source and the size.
 */
#include "media/input/frame_size.h"

#include "media/common/media_error.h"

namespace vantrell::media {

void checkFrameSize(const std::string& name, long long width, long long height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width <= 0 || height <= 0) {
    throw MediaError(name + " has frames of " + size + ", which is not a valid size");
  }
  // The sides are checked first, so the product cannot overflow.
  if (width > kMaxFrameSide || height > kMaxFrameSide || width * height > kMaxFramePixels) {
    // 16384 by 4096 is exactly the pixel limit and passes; 16384 by 4097 keeps to the side limit
    // but ends here.
    throw MediaError(name + " has frames of " + size + ", larger than this program takes (" +
                     std::to_string(kMaxFrameSide) + " on a side and " +
                     std::to_string(kMaxFramePixels) + " pixels at most)");
  }
}

}  // namespace vantrell::media
