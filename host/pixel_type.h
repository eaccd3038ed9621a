// What the host knows of the frame server's pixel types.
#pragma once

#include <string>

#include "plugin/host_interface.h"

namespace vantrell::host {

// Bytes per pixel in the first plane of vi's format (Y for planar 4:2:0, the
// single plane of a packed format); 0 for a format the host does not know.
int bytesPerPixel(const VideoInfo& vi);

// "I420", "YV12", "RGB24", ... as the frame server names its pixel types.
std::string pixelTypeName(const VideoInfo& vi);

}  // namespace vantrell::host
