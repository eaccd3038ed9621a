#include "tools/vantrell/png_pictures.h"

#include <algorithm>
#include <string>

#include "host/media/png_writer.h"

namespace vantrell::tool {

// A filter that changes its source in place then works on a copy, so the
// picture shows the source as it came.
class PngPictures::Tap : public GenericVideoFilter {
 public:
  Tap(const PClip& child, const std::vector<PngRequest>& requests) : GenericVideoFilter(child) {
    for (const PngRequest& r : requests) kept_[r.frame];
  }

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame f = child->GetFrame(n, env);
    const auto it = kept_.find(n);
    if (it != kept_.end()) {
      std::lock_guard<std::mutex> lock(mutex_);
      it->second = f;
    }
    return f;
  }

  PVideoFrame kept(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_[n];
  }

 private:
  std::mutex mutex_;
  std::map<int, PVideoFrame> kept_;  // keys fixed at construction
};

PngPictures::PngPictures(std::vector<PngRequest> requests) : requests_(std::move(requests)) {}

int PngPictures::lastFrame() const {
  int last = -1;
  for (const PngRequest& r : requests_) last = std::max(last, r.frame);
  return last;
}

PClip PngPictures::tap(const PClip& source) {
  if (requests_.empty()) return source;
  tap_ = new Tap(source, requests_);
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
