// A clip decoded from a video file or stream with FFmpeg's libraries.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/media/source_clip.h"

namespace vantrell::media {

// Frames larger than this are refused before anything is allocated for them.
constexpr int kMaxFrameSide = 16384;
constexpr long long kMaxFramePixels = 8192LL * 8192;

// Silences FFmpeg's own log, so that a failure is told once, by the caller.
// Its errors are kept instead: a decoder that conceals damage says so only
// there. Every DecoderClip does this when it opens.
void quietFfmpegLog();

// The first video stream of `path` ("-" is standard input). 8-bit 4:2:0 video
// becomes an I420 clip; packed RGB becomes RGB24 or RGB32 (bottom-up BGR, as
// the frame server keeps it); any other pixel format is refused at open.
//
// Decoding is sequential. Frames decoded ahead wait in a small window until
// they are taken; GetFrame hands a frame out and forgets it, so a filter
// that changes it in place needs no copy. Asking again for a frame already
// handed out reopens a file from its start, and fails on a stream. Damage
// that FFmpeg conceals or skips (its log's errors, packets marked corrupt)
// fails the frame. All operations are safe to call from several threads.
class DecoderClip : public SourceClip {
 public:
  // Opens the input and decodes its first frame. Throws MediaError.
  DecoderClip(const std::string& path, IScriptEnvironment* env);
  ~DecoderClip() override;

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override;
  const VideoInfo& AVSC_CC GetVideoInfo() override { return vi_; }

  bool hasFrame(int n) override;
  bool frameCountKnown() const override { return countKnown_; }
  bool fullRange() const override { return fullRange_; }
  const char* chromaSiting() const override { return chromaSiting_; }

  // The most frames held decoded ahead; older ones are dropped past it.
  void setWindow(int frames);

 private:
  struct Decoder;
  void open(bool first);
  void storeFrame();
  bool decodeNext();  // appends frame next_ to the window; false at the end
  void decodeThrough(int n);
  std::string quotedName() const;

  std::string path_;
  IScriptEnvironment* env_;
  std::unique_ptr<Decoder> dec_;
  std::mutex mutex_;
  VideoInfo vi_;
  bool countKnown_ = false;
  bool fullRange_ = false;
  const char* chromaSiting_ = "420jpeg";
  std::map<int, PVideoFrame> window_;
  int windowSize_ = 8;
  int next_ = 0;  // number of the next frame the decoder gives
  bool atEnd_ = false;
};

}  // namespace vantrell::media
