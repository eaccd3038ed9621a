#include "tools/vantrell/preview/renderer.h"

#include <stdexcept>

namespace vantrell::tool::preview {

namespace {

// One message for a frame outside the clip, kept or read aside.
void checkWithin(media::SourceClip& source, int n) {
  if (n < 0) throw std::runtime_error("frame " + std::to_string(n) + " does not exist");
  if (!source.hasFrame(n)) {
    throw std::runtime_error("frame " + std::to_string(n) + " is past the end of the clip");
  }
}

// Keeps the last frame pulled, so that each move of a key's slider renders
// it again without a second read (a seek back) of the source. A filter that
// changes its source in place then works on a copy, since the frame is
// shared.
class KeptFrameClip : public GenericVideoFilter {
 public:
  KeptFrameClip(const PClip& child, media::SourceClip& source)
      : GenericVideoFilter(child), source_(source) {}

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override {
    if (kept_ && n == keptNumber_) return kept_;
    checkWithin(source_, n);
    kept_ = nullptr;
    kept_ = child->GetFrame(n, env);
    keptNumber_ = n;
    return kept_;
  }

 private:
  media::SourceClip& source_;
  PVideoFrame kept_;
  int keptNumber_ = -1;
};

}  // namespace

Renderer::Renderer(host::HostEnvironment& env, const PClip& sourceClip, media::SourceClip& source)
    : env_(env), source_(source), vi_(sourceClip->GetVideoInfo()), sourceClip_(sourceClip) {
  cached_ = new KeptFrameClip(sourceClip, source);
}

Rendered Renderer::sourceFrame(int n) {
  return {cached_->GetFrame(n, &env_), vi_};
}

Rendered Renderer::render(const std::vector<script::Call>& calls, int n, size_t count) {
  return renderFrom(cached_, calls, n, count);
}

void Renderer::check(const std::vector<script::Call>& calls) {
  script::applyScript(env_, cached_, calls);
}

Rendered Renderer::renderAside(const std::vector<script::Call>& calls, int n, size_t count) {
  checkWithin(source_, n);
  return renderFrom(sourceClip_, calls, n, count);
}

Rendered Renderer::sourceAside(int n) {
  checkWithin(source_, n);
  return {sourceClip_->GetFrame(n, &env_), vi_};
}

Rendered Renderer::renderFrom(const PClip& source, const std::vector<script::Call>& calls, int n,
                              size_t count) {
  if (n < 0) throw std::runtime_error("frame " + std::to_string(n) + " does not exist");
  const std::vector<script::Call> used(calls.begin(),
                                       calls.begin() + std::min(count, calls.size()));
  const PClip clip = script::applyScript(env_, source, used);
  Rendered r{nullptr, clip->GetVideoInfo()};
  r.frame = clip->GetFrame(n, &env_);
  return r;
}

}  // namespace vantrell::tool::preview
