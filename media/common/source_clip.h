// Clips the program reads its input from. A decoded file may not know its
// length until its end is reached, so the program asks before it pulls.
#pragma once

#include <string>

#include "media/common/media_error.h"
#include "plugin/host_interface.h"

namespace vantrell::media {

// How the two fields of a frame were taken.
enum class FieldOrder { kProgressive, kTopFieldFirst, kBottomFieldFirst, kUnknown };

// What the source says of its pictures beyond their size, format and rate.
struct SourceDescription {
  // The shape of one sample (pixel); 0:0 when the source does not say.
  int aspectNumerator = 0;
  int aspectDenominator = 0;
  FieldOrder fieldOrder = FieldOrder::kUnknown;
  // True for full-range (0..255) YUV, false for studio range (16..235).
  bool fullRange = false;
  // FFmpeg's name of the YUV matrix ("bt709", "smpte170m", ...); null when
  // the source does not say.
  const char* matrix = nullptr;
  // Where chroma samples sit, in YUV4MPEG2's words: "420jpeg" (centred
  // between luma samples), "420mpeg2" (left), "420paldv" (top left).
  const char* chromaSiting = "420jpeg";
  // The source's own pixel format where its frames are converted to 8-bit
  // 4:2:0 as they are read, as a person reads it ("yuv422p10le (4:2:2,
  // 10-bit, limited range)"); empty where they come as they are.
  std::string convertedFrom;
  // Where frames are turned upright by the source's rotation: the turn,
  // clockwise, and the size they are stored at; 0 where they come as stored.
  int turnedDegrees = 0;
  int storedWidth = 0;
  int storedHeight = 0;
};

// VideoInfo's image_type bits for frames of woven fields in that order.
int imageTypeOf(FieldOrder order);

// An input path as messages name it: "standard input" for "-", otherwise
// the path in single quotes.
std::string inputName(const std::string& path);

class SourceClip : public IClip {
 public:
  // True when frame n exists. A sequential source may read ahead to it.
  virtual bool hasFrame(int n) = 0;
  // False when the frame count in the VideoInfo is only an upper bound and
  // the true end is found by reading.
  virtual bool frameCountKnown() const = 0;
  virtual const SourceDescription& description() const = 0;
  // True when frames come once, in order (a pipe): a frame behind the last
  // one read cannot be had again.
  virtual bool forwardOnly() const { return false; }
  // The frames known so far to exist: the count, where it is known or the
  // end has been read (`complete` then), else the frames read up to now.
  // Never waits for the reader.
  virtual int framesSoFar(bool& complete) {
    complete = frameCountKnown();
    return GetVideoInfo().num_frames;
  }
  bool fullRange() const { return description().fullRange; }
  const char* chromaSiting() const { return description().chromaSiting; }

  // How a run pulls from the source, told without knowing its reader (the
  // FFmpeg-based one lives in a module the program loads).
  // True when frames come from one reader that reads ahead on a thread of its
  // own (a stream, a decoder); frameReady then says whether asking for frame
  // n would wait for it.
  virtual bool readsAhead() const { return false; }
  virtual bool frameReady(int) { return true; }
  // The most frames held read and not yet taken; `ahead` of them are read
  // before they are asked for, where the source reads ahead.
  virtual void setWindow(int /*frames*/, int /*ahead*/) {}

  // True when frame n's top field comes first; a source that knows no more
  // answers from its field order.
  bool AVSC_CC GetParity(int) override {
    return description().fieldOrder == FieldOrder::kTopFieldFirst;
  }
  void AVSC_CC GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void AVSC_CC SetCacheHints(int, int) override {}
};

// The frames `clip` holds, counted no further than `n`: for a message on a
// frame n it does not hold, when its length is known only by reading.
int framesUpTo(SourceClip& clip, int n);

}  // namespace vantrell::media
