// The sync-point parser, from fuzzed packets: the first byte picks the codec
// and the framing (start codes, or lengths of 1 to 4 bytes), the rest is the
// packet. The parser must read only the packet's bytes (AddressSanitizer
// watches), and a length-prefixed packet whose units start codes can frame
// as well must get the same answers (a clean start, an IDR, HEVC's temporal
// sub-layers) in both framings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "media/input/ffmpeg/sync_points.h"

namespace {

using vantrell::fuzz::finding;
using vantrell::media::NalCodec;

// The units of a length-prefixed packet, when the lengths cover it exactly
// and no unit holds bytes that read as a start code or would run into one
// (00 00 00 to 00 00 03) or ends in a zero; otherwise none.
std::optional<std::vector<std::vector<uint8_t>>> reframable(const uint8_t* p, size_t size,
                                                            int lengthSize) {
  std::vector<std::vector<uint8_t>> nals;
  size_t at = 0;
  while (at < size) {
    if (size - at < static_cast<size_t>(lengthSize)) return std::nullopt;
    size_t length = 0;
    for (int i = 0; i < lengthSize; ++i) length = length << 8 | p[at + i];
    at += static_cast<size_t>(lengthSize);
    if (length == 0 || length > size - at) return std::nullopt;
    const uint8_t* nal = p + at;
    if (nal[length - 1] == 0) return std::nullopt;
    for (size_t i = 0; i + 2 < length; ++i) {
      if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 3) return std::nullopt;
    }
    nals.emplace_back(nal, nal + length);
    at += length;
  }
  return nals;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const NalCodec codec = data[0] & 1 ? NalCodec::kHevc : NalCodec::kH264;
  const int lengthSize = (data[0] >> 1) % 5;
  // A copy of exactly the packet's size, so that a read past it is caught.
  const std::vector<uint8_t> packet(data + 1, data + size);
  const bool clean =
      vantrell::media::startsCleanly(codec, packet.data(), packet.size(), lengthSize);
  const bool resets = vantrell::media::resetsOrder(codec, packet.data(), packet.size(), lengthSize);
  const int layers = vantrell::media::hevcSubLayers(packet.data(), packet.size(), lengthSize);
  const int declared = vantrell::media::hevcSubLayers(packet.data(), packet.size(), -1);
  // Any bytes are told of without a read past them.
  vantrell::media::holdsSlice(codec, packet.data(), packet.size(), lengthSize);
  if (layers < 0 || layers > 8 || declared < 0 || declared > 7) {
    finding("an HEVC sub-layer count outside 0-8");
  }

  const int fromHeader = vantrell::media::nalLengthSize(codec, packet.data(), packet.size());
  if (fromHeader < 0 || fromHeader > 4) finding("a NAL length size outside 0-4");

  if (lengthSize == 0) return 0;
  const auto nals = reframable(packet.data(), packet.size(), lengthSize);
  if (!nals) return 0;
  std::vector<uint8_t> withStartCodes;
  for (const auto& nal : *nals) {
    withStartCodes.insert(withStartCodes.end(), {0, 0, 1});
    withStartCodes.insert(withStartCodes.end(), nal.begin(), nal.end());
  }
  if (vantrell::media::startsCleanly(codec, withStartCodes.data(), withStartCodes.size(), 0) !=
          clean ||
      vantrell::media::resetsOrder(codec, withStartCodes.data(), withStartCodes.size(), 0) !=
          resets ||
      vantrell::media::hevcSubLayers(withStartCodes.data(), withStartCodes.size(), 0) != layers) {
    finding("the same NAL units give another answer after start codes than after lengths");
  }
  return 0;
}
