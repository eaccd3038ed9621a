// A clip decoded from a video file or stream with FFmpeg's libraries.
#pragma once

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/ffmpeg_reader.h"
#include "media/source_clip.h"

namespace vantrell::media {

// The clip over an FfmpegReader (see there for what it reads and refuses).
//
// Decoding is sequential, on a thread of the clip's own, so that FFmpeg's
// buffers are allocated, freed and reused on one thread and stay in the
// caches; freed on other threads, the allocator hands out fresh pages instead.
// That thread keeps a few frames decoded past the highest one asked for;
// they wait in FFmpeg's buffers, in a small window, until they are taken.
// GetFrame hands a frame out and forgets it. A decoded picture laid out as
// the host's frames can be is handed out as it is (shareDecodedFrame) and
// goes back to FFmpeg's buffer pool, which reuses it whatever thread returns
// it, when its last handle goes. Any other is copied on the caller's thread,
// so that copying goes on in parallel with decoding, and a filter that
// changes it in place needs no copy of its own. Asking again for a frame
// already handed out reopens a file from its start, and fails on a stream. A
// frame that fails to decode fails every later one too. All operations are
// safe to call from several threads.
class DecoderClip : public SourceClip {
 public:
  // Opens the input and decodes its first frame. Throws MediaError.
  DecoderClip(const std::string& path, IScriptEnvironment* env);
  ~DecoderClip() override;

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override;
  const VideoInfo& AVSC_CC GetVideoInfo() override { return vi_; }

  bool hasFrame(int n) override;
  bool sequential() const override { return true; }
  bool readsAhead() const override { return true; }
  // True when asking for frame n will not wait for the decoder.
  bool frameReady(int n) override;
  bool frameCountKnown() const override { return countKnown_; }
  const SourceDescription& description() const override { return description_; }
  // From the decoded frame n; a frame not yet decoded answers as the clip's
  // field order says.
  bool AVSC_CC GetParity(int n) override;

  // The most frames held decoded and not yet taken; older ones are dropped
  // past it. `ahead` of them are decoded before they are asked for.
  void setWindow(int frames, int ahead) override;

 private:
  void decodeLoop();
  void want(int n);                      // with mutex_ held
  void keep(int n, DecodedFrame frame);  // with mutex_ held
  void dropOldFrames(int keep);          // with mutex_ held

  IScriptEnvironment* env_;
  std::unique_ptr<FfmpegReader> reader_;  // used by the decoding thread alone once it runs
  const std::string name_;
  const bool stream_;
  VideoInfo vi_;
  const bool countKnown_;
  const SourceDescription description_;

  std::mutex mutex_;
  std::condition_variable demand_;   // the decoding thread waits here for work
  std::condition_variable decoded_;  // callers wait here for their frame
  std::thread thread_;
  std::map<int, DecodedFrame> window_;
  std::vector<bool> parity_;         // of every frame decoded so far
  std::map<int, int> waiting_;       // frames callers wait for, with their number of callers; kept
  std::vector<DecodedFrame> spent_;  // copied out; freed by the decoding thread, which made them
  int windowSize_ = 8;
  int ahead_ = 2;
  int next_ = 0;     // number of the next frame the decoder gives
  int wanted_ = -1;  // highest frame asked for
  bool atEnd_ = false;
  std::exception_ptr failure_;  // of frame next_; every later frame fails with it
  bool reopen_ = false;         // the decoder is to start again from the first frame
  unsigned generation_ = 0;     // counts reopenings, so a frame of the old pass is dropped
  bool stopping_ = false;
};

// The DecoderOpener of a process linked with FFmpeg's libraries.
SourceClip* openDecoderClip(const std::string& path, IScriptEnvironment* env);

}  // namespace vantrell::media
