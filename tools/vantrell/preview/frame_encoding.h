// Frames as the page receives them: JPEG pictures for the eye, and the exact
// planes as one YUV4MPEG2 frame.
#pragma once

#include <string>
#include <vector>

#include "media/common/source_clip.h"
#include "media/output/rgb_conversion.h"
#include "plugin/host_interface.h"

namespace vantrell::tool::preview {

// A YV12 or I420 frame in `colours` as a baseline JPEG with 4:2:0 chroma,
// its planes turned into JPEG's own full-range BT.601 YCbCr, so that a
// browser shows the colours of the program's PNG pictures. Throws
// std::runtime_error.
std::vector<unsigned char> encodeJpeg(const PVideoFrame& frame, const VideoInfo& vi,
                                      const media::YuvColours& colours, int quality);

// The stream header and one frame, byte for byte as `vantrell -o` writes
// that frame.
std::string y4mFrame(const PVideoFrame& frame, const VideoInfo& vi,
                     const media::SourceDescription& source);

}  // namespace vantrell::tool::preview
