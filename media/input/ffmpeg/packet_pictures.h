// Whether a packet gives a picture: a damaged capture holds packets of
// zeros or garbage that the decoder makes nothing of, and ffmpeg counts its
// frames on without them. Told for intra-only streams by their bytes or by
// decoding them alone, and for H.264 and HEVC by whether they hold a slice.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVCodecContext;
struct AVCodecParameters;
struct AVPacket;

namespace vantrell::media {

enum class PacketPicture {
  kNone,    // the decoder makes no picture of it
  kShown,   // whole as far as its bytes tell: taken to be a picture
  kDecode,  // only decoding it tells
};

// What the bytes of a packet of a stream of codec `codecId` tell. Motion
// JPEG: none without a frame header; shown when its markers and tables are
// well formed from the start of image to the end of image; else decoded.
// PNG, ProRes and DNxHD: none without the signature or frame header that
// their decoders start from; otherwise shown. Any other codec: shown.
PacketPicture judgePacket(int codecId, const uint8_t* data, size_t size);

// True for a codec judgePacket has anything to say of.
bool judgesPackets(int codecId);

// A decoder of one intra-only stream that tells of packets whose bytes
// leave it unsure whether they give a picture, by decoding each alone.
class PacketPictures {
 public:
  // Of a stream of `par`, which the log `opaque` takes the decoder's
  // messages of; for a codec judgePacket says nothing of, every packet is
  // a picture, but for an H.264 or HEVC packet that holds no slice, where
  // the packets are `whole` (not their heads alone, as an MP4's tables are
  // read).
  PacketPictures(const AVCodecParameters* par, void* opaque, bool whole);
  ~PacketPictures();
  PacketPictures(const PacketPictures&) = delete;
  PacketPictures& operator=(const PacketPictures&) = delete;

  // True when the packet gives a picture, or where decoding it fails to
  // tell.
  bool shows(const AVPacket* pkt);

 private:
  int codecId_;
  const AVCodecParameters* par_;
  void* opaque_;
  bool whole_;
  AVCodecContext* ctx_ = nullptr;
  bool failed_ = false;
};

}  // namespace vantrell::media
