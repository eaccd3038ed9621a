// Whether a packet gives a picture, from fuzzed packets: the first byte
// picks the codec, the rest is the packet. The judge must read only the
// packet's bytes (AddressSanitizer watches); a JPEG it finds whole must hold
// a frame header, and stays whole with any bytes after its end of image,
// which the decoder never reads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "media/input/ffmpeg/packet_pictures.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace {

using vantrell::fuzz::finding;
using vantrell::media::judgePacket;
using vantrell::media::PacketPicture;

constexpr AVCodecID kCodecs[] = {AV_CODEC_ID_MJPEG, AV_CODEC_ID_PNG, AV_CODEC_ID_PRORES,
                                 AV_CODEC_ID_DNXHD};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const AVCodecID codec = kCodecs[data[0] % 4];
  // A copy of exactly the packet's size, so that a read past it is caught.
  std::vector<uint8_t> packet(data + 1, data + size);
  const PacketPicture judged = judgePacket(codec, packet.data(), packet.size());
  if (codec != AV_CODEC_ID_MJPEG) {
    if (judged == PacketPicture::kDecode)
      finding("a codec judged by its header alone sent to decode");
    return 0;
  }
  if (judged != PacketPicture::kShown) return 0;
  bool frameHeader = false;
  for (size_t i = 0; i + 1 < packet.size() && !frameHeader; ++i) {
    const uint8_t m = packet[i + 1];
    frameHeader = packet[i] == 0xFF && m >= 0xC0 && m <= 0xC2;
  }
  if (!frameHeader) finding("a JPEG without a frame header judged whole");
  packet.insert(packet.end(), data, data + size);
  if (judgePacket(codec, packet.data(), packet.size()) != PacketPicture::kShown) {
    finding("bytes after the end of image change the judgement");
  }
  return 0;
}
