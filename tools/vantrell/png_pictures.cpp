#include "tools/vantrell/png_pictures.h"

#include <algorithm>
#include <string>

#include "host/media/png_writer.h"
#include "host/tap_clip.h"

namespace vantrell::tool {

PngPictures::PngPictures(std::vector<PngRequest> requests) : requests_(std::move(requests)) {}

int PngPictures::lastFrame() const {
  int last = -1;
  for (const PngRequest& r : requests_) last = std::max(last, r.frame);
  return last;
}

PClip PngPictures::tap(const PClip& source) {
  if (requests_.empty()) return source;
  std::vector<int> frames;
  for (const PngRequest& r : requests_) frames.push_back(r.frame);
  tap_ = new host::TapClip(source, frames);
  return tap_;
}

void PngPictures::keepResult(int n, const PVideoFrame& frame) {
  if (!tap_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PngRequest& r : requests_) {
    if (r.frame == n) {
      results_[n] = frame;
      return;
    }
  }
}

void PngPictures::writeAll(const VideoInfo& sourceVi, const VideoInfo& resultVi, bool fullRange,
                           int frames) {
  for (const PngRequest& r : requests_) {
    if (!results_[r.frame]) {
      throw UsageError("--png frame " + std::to_string(r.frame) + " is past the end of the clip (" +
                       std::to_string(frames) + " frames)");
    }
  }
  for (const PngRequest& r : requests_) {
    media::writeSideBySidePng(r.path, tap_->kept(r.frame), sourceVi, results_[r.frame], resultVi,
                              fullRange);
  }
}

}  // namespace vantrell::tool
