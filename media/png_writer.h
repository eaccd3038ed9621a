// A still picture of one frame before and after the filters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "media/temporary_file.h"
#include "plugin/host_interface.h"

namespace vantrell::media {

// Writes `source` on the left and `result` on the right of one 8-bit RGB PNG
// picture, both YV12 or I420, converted with the BT.601 equations of their
// range. The file is a TemporaryFile, named only when complete, and never
// one of `intact` (the input). Throws MediaError.
void writeSideBySidePng(const std::string& path, const PVideoFrame& source,
                        const VideoInfo& sourceVi, const PVideoFrame& result,
                        const VideoInfo& resultVi, bool fullRange,
                        const std::vector<FileIdentity>& intact = {});

// Writes the RGB triplets of a YV12 or I420 frame of `vi` into `rgb`, rows of
// `canvasWidth` pixels, from column `left` on, with the BT.601 equations of
// its range.
void convertToRgb(std::vector<uint8_t>& rgb, int canvasWidth, int left, const PVideoFrame& frame,
                  const VideoInfo& vi, bool fullRange);

// One pixel's RGB triplet, as convertToRgb gives it.
std::array<uint8_t, 3> rgbOfPixel(int y, int u, int v, bool fullRange);

}  // namespace vantrell::media
