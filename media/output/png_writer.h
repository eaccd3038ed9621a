// A still picture of one frame before and after the filters.
#pragma once

#include <string>
#include <vector>

#include "media/output/rgb_conversion.h"
#include "media/output/temporary_file.h"
#include "plugin/host_interface.h"

namespace vantrell::media {

// Writes `source` on the left and `result` on the right of one 8-bit RGB PNG
// picture, both YV12 or I420 in `colours`. The file is a TemporaryFile,
// named only when complete, and never one of `intact` (the input). Throws
// MediaError.
void writeSideBySidePng(const std::string& path, const PVideoFrame& source,
                        const VideoInfo& sourceVi, const PVideoFrame& result,
                        const VideoInfo& resultVi, const YuvColours& colours,
                        const std::vector<FileIdentity>& intact = {});

}  // namespace vantrell::media
