// What the FFmpeg reader and the making of its index both ask of a demuxer.
#pragma once

#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVPacket;

namespace vantrell::media {

class FfmpegLog;

bool isY4m(const AVFormatContext* fmt);
bool isMov(const AVFormatContext* fmt);
bool isMpegTs(const AVFormatContext* fmt);
// FFmpeg's image2 demuxer, which opens each file of a numbered sequence
// itself and seeks by frame number.
bool isImageSequence(const AVFormatContext* fmt);
// FFmpeg's tty demuxer, which renders any text file as ANSI art.
bool isText(const AVFormatContext* fmt);

// The video stream the ffmpeg program decodes of the file by default: the
// one of the largest frame, one the container marks as the default far
// before any other, a cover picture last; the first of equals. -1 when the
// file holds no video.
int ffmpegsVideoStream(const AVFormatContext* fmt);

// A format context that logs to `log` and gives up its reads once the
// program is interrupted; null when out of memory.
AVFormatContext* newFormatContext(FfmpegLog* log);

// The threads a decoder of the file is given: the usable CPUs, up to 16.
// FFmpeg's decoder threads meet through atomics that ThreadSanitizer cannot
// see in the uninstrumented library, so a build under it decodes on one.
int decoderThreads();

// Writes "vantrell: " and the line to standard error.
void warn(const std::string& line);

// A packet the end of the file cut short: read short, which the demuxer
// marks as possibly corrupt, and ending at the file's end.
bool cutShortByEnd(const AVFormatContext* fmt, const AVPacket* pkt);

// The Y4M demuxer drops a partial last frame without a word: bytes read
// past `consumed`, the end of the last packet, tell it. Throws MediaError
// naming `frame`, the frame that is cut short.
void checkNotTruncated(const AVFormatContext* fmt, int64_t consumed, const std::string& name,
                       long long frame);

}  // namespace vantrell::media
