/*
 * Serves frames to the script host along one of two paths that the constructor settles: a
 * concurrent reader is called on the asking thread, any other is moved into a ReadAhead along with
 * frame 0. The later methods choose the path by testing ahead_ for null. GetFrame alone turns a
 * MediaError into the host's error; the constructor and hasFrame let it through.
 */
#include "media/input/reader_clip.h"

#include <algorithm>
#include <utility>

namespace vantrell::media {

ReaderClip::ReaderClip(std::unique_ptr<FrameReader> reader, IScriptEnvironment* env)
    : env_(env),
      vi_(reader->videoInfo()),
      countKnown_(reader->frameCountKnown()),
      description_(reader->description()),
      reader_(reader.get()) {
  if (reader->concurrent()) {
    // reader_ already holds the raw pointer, which stays valid because the move passes on
    // ownership alone.
    own_ = std::move(reader);
    return;
  }
  ReadFrame first = reader->read(0, env);
  if (!first.frame) throw MediaError(reader->quotedName() + " holds no video frames");
  ahead_ = std::make_unique<ReadAhead>(std::move(reader), std::move(first), env);
}

PVideoFrame AVSC_CC ReaderClip::GetFrame(int n, IScriptEnvironment* env) {
  n = std::max(n, 0);
  try {
    if (ahead_) return ahead_->take(n).frame;
    if (n >= vi_.num_frames) throw pastTheEnd(n, reader_->quotedName(), vi_.num_frames);
    return reader_->read(n, env ? env : env_).frame;
  } catch (const MediaError& e) {
    // The host's script error, as ThrowError raises it.
    throw AvisynthError(e.what());
  }
}

bool AVSC_CC ReaderClip::GetParity(int n) {
  const bool fallback = SourceClip::GetParity(n);
  return ahead_ ? ahead_->parity(n, fallback) : fallback;
}

bool ReaderClip::hasFrame(int n) {
  if (ahead_) return ahead_->has(n);
  return n >= 0 && n < vi_.num_frames;
}

int ReaderClip::framesSoFar(bool& complete) {
  if (!ahead_) return SourceClip::framesSoFar(complete);
  return ahead_->framesSoFar(complete);
}

void ReaderClip::setWindow(int frames, int ahead) {
  if (ahead_) ahead_->setWindow(frames, ahead);
}

}  // namespace vantrell::media
