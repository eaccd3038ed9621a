// A still picture of one frame before and after the filters.
#pragma once

#include <string>

#include "plugin/host_interface.h"

namespace vantrell::media {

// Writes `source` on the left and `result` on the right of one 8-bit RGB PNG
// picture, both YV12 or I420, converted with the BT.601 equations of their
// range. The file takes its name only when complete. Throws MediaError.
void writeSideBySidePng(const std::string& path, const PVideoFrame& source,
                        const VideoInfo& sourceVi, const PVideoFrame& result,
                        const VideoInfo& resultVi, bool fullRange);

}  // namespace vantrell::media
