#include "media/input/ffmpeg/packet_pictures.h"

#include <cstring>

#include "media/input/ffmpeg/sync_points.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vantrell::media {

namespace {

unsigned be16(const uint8_t* p) {
  return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// A JPEG frame header, any coding process: the decoder allocates its
// picture at one, and makes none without.
bool jpegFrameHeader(uint8_t marker) {
  return (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
         marker == 0xF7;  // JPEG-LS
}

bool holdsJpegFrameHeader(const uint8_t* data, size_t size) {
  for (const uint8_t* p = data; size > 1;) {
    const auto* ff = static_cast<const uint8_t*>(std::memchr(p, 0xFF, size - 1));
    if (!ff) return false;
    if (jpegFrameHeader(ff[1])) return true;
    size -= static_cast<size_t>(ff + 1 - p);
    p = ff + 1;
  }
  return false;
}

// Baseline, extended or progressive Huffman coding of 8-bit samples, one to
// four components sampled 1 to 4 times.
bool wellFormedFrameHeader(const uint8_t* p, size_t n) {
  if (n < 6 || p[0] != 8 || be16(p + 1) == 0 || be16(p + 3) == 0) return false;
  const unsigned components = p[5];
  if (components < 1 || components > 4 || n != 6 + 3 * components) return false;
  for (unsigned c = 0; c < components; ++c) {
    const uint8_t h = p[7 + 3 * c] >> 4, v = p[7 + 3 * c] & 15, table = p[8 + 3 * c];
    if (h < 1 || h > 4 || v < 1 || v > 4 || table > 3) return false;
  }
  return true;
}

bool wellFormedQuantTables(const uint8_t* p, size_t n) {
  if (n == 0) return false;
  for (size_t at = 0; at < n;) {
    const unsigned precision = p[at] >> 4, table = p[at] & 15;
    if (precision > 1 || table > 3) return false;
    at += 1 + 64 * (precision + 1);
    if (at > n) return false;
  }
  return true;
}

// Each table's code lengths must leave room for its codes.
bool wellFormedHuffmanTables(const uint8_t* p, size_t n) {
  if (n == 0) return false;
  for (size_t at = 0; at < n;) {
    if (n - at < 17 || (p[at] >> 4) > 1 || (p[at] & 15) > 3) return false;
    unsigned total = 0;
    unsigned codes = 0;
    for (int length = 1; length <= 16; ++length) {
      const unsigned count = p[at + static_cast<size_t>(length)];
      codes = (codes << 1) + count;
      total += count;
      if (codes > (1u << length)) return false;
    }
    if (total == 0 || total > 256) return false;
    at += 17 + total;
    if (at > n) return false;
  }
  return true;
}

bool wellFormedScanHeader(const uint8_t* p, size_t n) {
  return n >= 1 && p[0] >= 1 && p[0] <= 4 && n == 4 + 2 * static_cast<size_t>(p[0]);
}

// True for a JPEG whose markers follow one another from the start of image
// to the end of image, its headers and tables well formed, and whose coded
// data holds no marker but restarts.
bool wellFormedJpeg(const uint8_t* d, size_t size) {
  if (size < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  bool frame = false, scan = false;
  for (size_t p = 2;;) {
    if (p + 2 > size || d[p] != 0xFF) return false;
    while (p + 2 < size && d[p + 1] == 0xFF) ++p;  // fill bytes
    const uint8_t marker = d[p + 1];
    p += 2;
    if (marker == 0xD9) return frame && scan;
    if (p + 2 > size) return false;
    const size_t length = be16(d + p);
    if (length < 2 || length > size - p) return false;
    const uint8_t* body = d + p + 2;
    const size_t n = length - 2;
    p += length;
    switch (marker) {
      case 0xC0:
      case 0xC1:
      case 0xC2:
        if (frame || !wellFormedFrameHeader(body, n)) return false;
        frame = true;
        break;
      case 0xC4:
        if (!wellFormedHuffmanTables(body, n)) return false;
        break;
      case 0xDB:
        if (!wellFormedQuantTables(body, n)) return false;
        break;
      case 0xDD:
        if (n != 2) return false;
        break;
      case 0xDA: {
        if (!frame || !wellFormedScanHeader(body, n)) return false;
        // Coded data: 0xFF is followed by a stuffed zero or a restart, up to
        // the next marker.
        for (;;) {
          const auto* ff = static_cast<const uint8_t*>(std::memchr(d + p, 0xFF, size - p));
          if (!ff || ff + 1 == d + size) return false;
          p = static_cast<size_t>(ff - d);
          const uint8_t next = ff[1];
          if (next != 0x00 && (next < 0xD0 || next > 0xD7)) break;
          p += 2;
        }
        scan = true;
        break;
      }
      default:
        if ((marker & 0xF0) != 0xE0 && marker != 0xFE) return false;  // APPn, COM
        break;
    }
  }
}

PacketPicture judgeJpeg(const uint8_t* data, size_t size) {
  if (wellFormedJpeg(data, size)) return PacketPicture::kShown;
  return holdsJpegFrameHeader(data, size) ? PacketPicture::kDecode : PacketPicture::kNone;
}

// The signature or frame header the decoder starts from, `at` bytes in.
PacketPicture startsWith(const uint8_t* data, size_t size, size_t at, const char* header,
                         size_t length) {
  return size >= at + length && std::memcmp(data + at, header, length) == 0 ? PacketPicture::kShown
                                                                            : PacketPicture::kNone;
}

}  // namespace

bool judgesPackets(int codecId) {
  return codecId == AV_CODEC_ID_MJPEG || codecId == AV_CODEC_ID_PNG ||
         codecId == AV_CODEC_ID_PRORES || codecId == AV_CODEC_ID_DNXHD;
}

PacketPicture judgePacket(int codecId, const uint8_t* data, size_t size) {
  if (!data) size = 0;
  switch (codecId) {
    case AV_CODEC_ID_MJPEG: return judgeJpeg(data, size);
    case AV_CODEC_ID_PNG: return startsWith(data, size, 0, "\x89PNG\r\n\x1a\n", 8);
    case AV_CODEC_ID_PRORES: return startsWith(data, size, 4, "icpf", 4);
    // The header prefix starts with the header's size, 640 bytes.
    case AV_CODEC_ID_DNXHD: return startsWith(data, size, 0, "\x00\x00\x02\x80", 4);
    default: return PacketPicture::kShown;
  }
}

PacketPictures::PacketPictures(const AVCodecParameters* par, void* opaque, bool whole)
    : codecId_(par->codec_id), par_(par), opaque_(opaque), whole_(whole) {}

PacketPictures::~PacketPictures() {
  avcodec_free_context(&ctx_);
}

bool PacketPictures::shows(const AVPacket* pkt) {
  if (whole_ && !holdsSlice(par_, pkt)) return false;
  if (!judgesPackets(codecId_)) return true;
  const PacketPicture judged =
      judgePacket(codecId_, pkt->data, pkt->size > 0 ? static_cast<size_t>(pkt->size) : 0);
  if (judged != PacketPicture::kDecode) return judged == PacketPicture::kShown;
  if (!ctx_ && !failed_) {
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codecId_));
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    failed_ = !ctx_ || avcodec_parameters_to_context(ctx_, par_) < 0;
    if (!failed_) {
      ctx_->opaque = opaque_;
      ctx_->thread_count = 1;
      failed_ = avcodec_open2(ctx_, codec, nullptr) < 0;
    }
  }
  AVFrame* frame = failed_ ? nullptr : av_frame_alloc();
  if (!frame) return true;
  // The decoder is drained after the packet: what it gives is all of it.
  int r = avcodec_send_packet(ctx_, pkt);
  // Whatever error it makes of the packet, ffmpeg decodes on without a
  // picture of it.
  const bool sent = r != AVERROR(EAGAIN) && r != AVERROR(ENOMEM);
  if (sent) avcodec_send_packet(ctx_, nullptr);
  bool shown = false;
  bool drained = false;
  for (int i = 0; sent && !drained && i < 64; ++i) {
    r = avcodec_receive_frame(ctx_, frame);
    shown = shown || r == 0;
    av_frame_unref(frame);
    drained = r == AVERROR_EOF;
    if (r == AVERROR(EAGAIN) || r == AVERROR(ENOMEM)) break;
  }
  av_frame_free(&frame);
  avcodec_flush_buffers(ctx_);
  return shown || !drained;
}

}  // namespace vantrell::media
