// The making of a video's index (see frame_index.h) for the FFmpeg reader.
#pragma once

#include <cstdint>
#include <string>

#include "media/input/ffmpeg/frame_index.h"

struct AVFormatContext;

namespace vantrell::media {

class FfmpegLog;

// The index of stream `stream` of the file at `path`, which `opened` holds
// open with its header read up to `headerEnd`: from the frame size of a Y4M
// file, from the cache, from an MP4 or MOV file's tables, or from one pass
// of demuxing without decoding; kept in the cache once made. A file that
// cannot be read through to its end is left without frames: its count is
// then not known, and frames are reached by decoding in order. A packet the
// end of the file cuts short is a frame where the decoder shows one of what
// is there, as ffmpeg does, which is found by decoding it; either way it is
// told on standard error when the index is made. What the demuxer logs to
// `log` is passed over. Throws MediaError for a truncated Y4M file.
// `outOfOrder` when a reader found the decoder giving frames out of the
// order of their timestamps: the index is made again, not taken from the
// cache, with the frames counted in the decoder's order.
FrameIndex indexVideo(const std::string& path, const AVFormatContext* opened, int stream,
                      int64_t headerEnd, FfmpegLog* log, bool outOfOrder = false);

}  // namespace vantrell::media
