#include "media/input/ffmpeg/sync_points.h"

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vantrell::media {

namespace {

// The bytes of a NAL unit without its emulation-prevention bytes, at most
// `limit` of them.
std::vector<uint8_t> unescaped(const uint8_t* p, size_t size, size_t limit) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < size && out.size() < limit; ++i) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

// Calls f(nal, size) for each NAL unit of a packet, length-prefixed
// (lengthSize 1 to 4) or after start codes (0), until f returns false.
template <typename F>
void forEachNal(const uint8_t* p, size_t size, int lengthSize, F f) {
  if (lengthSize > 0) {
    for (size_t at = 0; at + lengthSize <= size;) {
      size_t length = 0;
      for (int i = 0; i < lengthSize; ++i) length = length << 8 | p[at + i];
      at += lengthSize;
      if (length == 0 || length > size - at) return;
      if (!f(p + at, length)) return;
      at += length;
    }
    return;
  }
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 2 < size; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (start != SIZE_MAX && !f(p + start, i - start)) return;
      start = i + 3;
      i += 2;
    }
  }
  if (start != SIZE_MAX && start < size) f(p + start, size - start);
}

// Reads unsigned Exp-Golomb codes, as H.264's slice headers hold them.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool ue(unsigned* value) {
    int zeros = 0;
    while (bit() == 0) {
      if (++zeros > 31 || at_ >= bytes_.size() * 8) return false;
    }
    unsigned v = 1;
    for (int i = 0; i < zeros; ++i) v = v << 1 | bit();
    *value = v - 1;
    return at_ <= bytes_.size() * 8;
  }

 private:
  unsigned bit() {
    const size_t at = at_++;
    return at < bytes_.size() * 8 ? (bytes_[at / 8] >> (7 - at % 8)) & 1 : 1;
  }
  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
};

// True when an H.264 SEI unit holds a recovery point at this picture
// itself with exact match: decoding from it reproduces the pictures after
// it exactly, as from an IDR picture.
bool exactRecoveryPoint(const uint8_t* nal, size_t size) {
  const std::vector<uint8_t> b = unescaped(nal + 1, size - 1, 4096);
  for (size_t at = 0; at < b.size() && b[at] != 0x80;) {
    unsigned type = 0, length = 0;
    while (at < b.size() && b[at] == 0xFF) type += b[at++];
    if (at >= b.size()) return false;
    type += b[at++];
    while (at < b.size() && b[at] == 0xFF) length += b[at++];
    if (at >= b.size()) return false;
    length += b[at++];
    // recovery_frame_cnt 0 (ue "1") then exact_match_flag 1.
    if (type == 6 && length > 0 && at < b.size()) return (b[at] & 0xC0) == 0xC0;
    at += length;
  }
  return false;
}

}  // namespace

int nalLengthSize(NalCodec codec, const uint8_t* x, size_t size) {
  if (!x || size < 7 || x[0] != 1) return 0;
  if (codec == NalCodec::kHevc) return size >= 23 ? (x[21] & 3) + 1 : 0;
  return (x[4] & 3) + 1;
}

bool startsCleanly(NalCodec codec, const uint8_t* data, size_t size, int lengthSize) {
  bool clean = false;
  bool recovery = false;
  forEachNal(data, size, lengthSize, [&](const uint8_t* nal, size_t length) {
    if (length < 2) return true;
    if (codec == NalCodec::kHevc) {
      const int type = (nal[0] >> 1) & 0x3F;
      if (type >= 16 && type <= 21) clean = true;
      return !clean && type >= 32;  // slices end the search
    }
    const int type = nal[0] & 0x1F;
    if (type == 5) clean = true;
    if (type == 6 && exactRecoveryPoint(nal, length)) recovery = true;
    if (type == 1 && recovery) {
      const std::vector<uint8_t> head = unescaped(nal + 1, length - 1, 16);
      BitReader bits(head);
      unsigned firstMb = 0, sliceType = 0;
      clean =
          bits.ue(&firstMb) && bits.ue(&sliceType) && (sliceType % 5 == 2 || sliceType % 5 == 4);
    }
    return !clean && type != 1;
  });
  return clean;
}

int hevcSubLayers(const uint8_t* data, size_t size, int lengthSize) {
  if (lengthSize < 0) return data && size >= 23 && data[0] == 1 ? (data[21] >> 3) & 7 : 0;
  int layers = 0;
  forEachNal(data, size, lengthSize, [&](const uint8_t* nal, size_t length) {
    const int type = length >= 1 ? (nal[0] >> 1) & 0x3F : 0;
    // sps_max_sub_layers_minus1 follows the 4-bit VPS id.
    if (type == 33 && length >= 3) layers = std::max(layers, ((nal[2] >> 1) & 7) + 1);
    return type >= 32 || length < 2;
  });
  return layers;
}

bool resetsOrder(NalCodec codec, const uint8_t* data, size_t size, int lengthSize) {
  bool idr = false;
  forEachNal(data, size, lengthSize, [&](const uint8_t* nal, size_t length) {
    if (length < 2) return true;
    if (codec == NalCodec::kHevc) {
      const int type = (nal[0] >> 1) & 0x3F;
      idr = type >= 16 && type <= 20;
      return !idr && type >= 32;
    }
    const int type = nal[0] & 0x1F;
    idr = type == 5;
    return !idr && type != 1;
  });
  return idr;
}

bool holdsSlice(NalCodec codec, const uint8_t* data, size_t size, int lengthSize) {
  const auto isSlice = [codec](const uint8_t* nal, size_t length) {
    if (length == 0) return false;
    return codec == NalCodec::kHevc ? ((nal[0] >> 1) & 0x3F) < 32
                                    : (nal[0] & 0x1F) >= 1 && (nal[0] & 0x1F) <= 5;
  };
  // After start codes a unit's type is known at its start: the search ends
  // at the first slice, a few hundred bytes in.
  if (lengthSize <= 0) {
    for (size_t i = 0; i + 3 < size; ++i) {
      if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
      if (isSlice(data + i + 3, size - i - 3)) return true;
      i += 2;
    }
    return false;
  }
  // Length-prefixed units are told apart only where their lengths lead to
  // the packet's end; bytes all zero hold none.
  if (std::all_of(data, data + size, [](uint8_t b) { return b == 0; })) return false;
  size_t at = 0;
  while (at + static_cast<size_t>(lengthSize) <= size) {
    size_t length = 0;
    for (int i = 0; i < lengthSize; ++i) length = length << 8 | data[at + i];
    at += static_cast<size_t>(lengthSize);
    if (length > size - at) return true;
    if (isSlice(data + at, length)) return true;
    at += length;
  }
  return at != size;
}

namespace {

// The codec's NAL framing, for H.264 and HEVC streams.
bool nalFraming(const AVCodecParameters* par, NalCodec* codec, int* lengthSize) {
  if (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC) return false;
  *codec = par->codec_id == AV_CODEC_ID_HEVC ? NalCodec::kHevc : NalCodec::kH264;
  *lengthSize =
      nalLengthSize(*codec, par->extradata, static_cast<size_t>(std::max(0, par->extradata_size)));
  return true;
}

}  // namespace

bool startsCleanly(const AVCodecParameters* par, const AVPacket* pkt) {
  NalCodec codec;
  int lengthSize = 0;
  if (!nalFraming(par, &codec, &lengthSize)) return (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  return startsCleanly(codec, pkt->data, static_cast<size_t>(pkt->size), lengthSize);
}

bool holdsSlice(const AVCodecParameters* par, const AVPacket* pkt) {
  NalCodec codec;
  int lengthSize = 0;
  if (!nalFraming(par, &codec, &lengthSize)) return true;
  return holdsSlice(codec, pkt->data, static_cast<size_t>(std::max(0, pkt->size)), lengthSize);
}

bool resetsOrder(const AVCodecParameters* par, const AVPacket* pkt) {
  NalCodec codec;
  int lengthSize = 0;
  if (!nalFraming(par, &codec, &lengthSize)) return false;
  return resetsOrder(codec, pkt->data, static_cast<size_t>(pkt->size), lengthSize);
}

}  // namespace vantrell::media
