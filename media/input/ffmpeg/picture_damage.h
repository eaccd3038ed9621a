// What a decoder finds wrong in each picture, kept with the picture's own
// buffers. A decoder on frame threads gives a picture out through another
// thread's copy of it, made before the thread that decodes it flags the
// damage it found (AVFrame::decode_error_flags): the flags are lost, on as
// many frames as threads decode at once. What that thread logs of the damage
// is not: each picture's buffers carry a mark that the errors its thread logs
// while decoding its data set, and every copy of the frame shares the mark.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vantrell::media {

// Attaches a mark to a picture just allocated by `ctx` (one of the codec's
// thread contexts), the one the errors `ctx` logs from then on are of.
// Returns false when out of memory.
bool markPicture(AVCodecContext* ctx, AVFrame* f);

// An error `ctx` logs while it decodes a picture's data: marks the picture.
void pictureErrorLogged(const void* ctx);

// True when the frame's decoding logged an error.
bool pictureMarked(const AVFrame* f);

}  // namespace vantrell::media
