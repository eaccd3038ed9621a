// Frames taken from the demuxer in decoding order, put in the order they
// are shown.
#pragma once

#include <cstdint>
#include <vector>

#include "media/input/ffmpeg/frame_index.h"

struct AVCodecParameters;

namespace vantrell::media {

// A packet's or frame's presentation timestamp; a stream that does not
// reorder its frames may give only decoding timestamps, which are then the
// same. AV_NOPTS_VALUE when neither tells.
int64_t presentationTime(int64_t pts, int64_t dts, const AVCodecParameters* par);

// Sorts frames taken in decoding order into presentation order, and tells
// whether their timestamps can be trusted to tell them apart; false leaves
// them in decoding order. `resets` marks the frames, in decoding order,
// before which the decoder shows every frame decoded earlier (IDR
// pictures): timestamps that put an earlier frame after one of those (a
// join whose parts overlap in time) are not trusted either.
bool intoPresentationOrder(std::vector<IndexedFrame>& frames, const std::vector<bool>& resets);

}  // namespace vantrell::media
