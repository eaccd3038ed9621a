/*
 * Gives sources shared helpers: image_type bits, a bounded length count and input names for
 * messages.
 */
#include "media/common/source_clip.h"

namespace vantrell::media {

int imageTypeOf(FieldOrder order) {
  switch (order) {
    case FieldOrder::kTopFieldFirst: return VideoInfo::IT_TFF;
    case FieldOrder::kBottomFieldFirst: return VideoInfo::IT_BFF;
    // Progressive and unknown orders set neither bit.
    default: return 0;
  }
}

int framesUpTo(SourceClip& clip, int n) {
  int count = 0;
  while (count < n && clip.hasFrame(count)) ++count;
  return count;
}

std::string inputName(const std::string& path) {
  return path == "-" ? "standard input" : "'" + path + "'";
}

}  // namespace vantrell::media
