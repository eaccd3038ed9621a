/*
 * Tests a clip's format against the known ones in turn to give its byte size or name; no match
 * yields 0 or "unknown".
 */
#include "host/pixel_type.h"

namespace vantrell::host {

int bytesPerPixel(const VideoInfo& vi) {
  if (vi.IsYV12()) return 1;
  if (vi.IsRGB32()) return 4;
  if (vi.IsRGB24()) return 3;
  if (vi.IsYUY2()) return 2;
  return 0;
}

std::string pixelTypeName(const VideoInfo& vi) {
  if (vi.Is(VideoInfo::CS_I420)) return "I420";
  if (vi.Is(VideoInfo::CS_YV12)) return "YV12";
  if (vi.IsRGB32()) return "RGB32";
  if (vi.IsRGB24()) return "RGB24";
  if (vi.IsYUY2()) return "YUY2";
  return "unknown";
}

}  // namespace vantrell::host
