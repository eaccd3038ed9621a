// The one clip type over any reader.
#pragma once

#include <memory>

#include "media/common/source_clip.h"
#include "media/input/frame_reader.h"
#include "media/input/read_ahead.h"

namespace vantrell::media {

// A reader that any thread may call for any frame is called by the thread
// that asks; any other reads behind a ReadAhead. A failure reaches the
// caller of GetFrame as the host's script error.
class ReaderClip : public SourceClip {
 public:
  // Reads frame 0 at once, so that a clip without frames is refused when it
  // opens. Throws MediaError.
  ReaderClip(std::unique_ptr<FrameReader> reader, IScriptEnvironment* env);

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override;
  const VideoInfo& AVSC_CC GetVideoInfo() override { return vi_; }
  bool AVSC_CC GetParity(int n) override;

  bool hasFrame(int n) override;
  bool frameCountKnown() const override { return countKnown_; }
  const SourceDescription& description() const override { return description_; }
  bool forwardOnly() const override { return reader_->forwardOnly(); }
  int framesSoFar(bool& complete) override;
  bool readsAhead() const override { return ahead_ != nullptr; }
  bool frameReady(int n) override { return !ahead_ || ahead_->ready(n); }
  void setWindow(int frames, int ahead) override;

  const FrameReader& reader() const { return *reader_; }

 private:
  IScriptEnvironment* env_;
  const VideoInfo vi_;
  const bool countKnown_;
  const SourceDescription description_;
  FrameReader* reader_;                // owned by ahead_ where there is one
  std::unique_ptr<FrameReader> own_;   // a concurrent reader
  std::unique_ptr<ReadAhead> ahead_;
};

}  // namespace vantrell::media
