// The frame sizes every reader takes, checked before anything is allocated.
#pragma once

#include <string>

namespace vantrell::media {

constexpr int kMaxFrameSide = 16384;
constexpr long long kMaxFramePixels = 8192LL * 8192;

// Throws MediaError, naming the input `name`, for a size that is not
// positive or past the limits above.
void checkFrameSize(const std::string& name, long long width, long long height);

}  // namespace vantrell::media
