// Frames as the page receives them: JPEG pictures for the eye, and the exact
// planes as one YUV4MPEG2 frame.
#pragma once

#include <string>
#include <vector>

#include "media/source_clip.h"
#include "plugin/host_interface.h"

namespace vantrell::tool::preview {

// A YV12 or I420 frame as a baseline JPEG with 4:2:0 chroma, made straight
// from its planes. Studio-range samples are stretched to JPEG's full range
// first, so the picture looks as a player shows it. Throws std::runtime_error.
std::vector<unsigned char> encodeJpeg(const PVideoFrame& frame, const VideoInfo& vi, bool fullRange,
                                      int quality);

// The stream header and one frame, byte for byte as `vantrell -o` writes
// that frame.
std::string y4mFrame(const PVideoFrame& frame, const VideoInfo& vi,
                     const media::SourceDescription& source);

}  // namespace vantrell::tool::preview
