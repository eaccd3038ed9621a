// Where decoding an H.264 or HEVC stream can start, from the NAL units of a
// packet: a container's keyframe mark also marks pictures whose decoding
// needs earlier ones.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVCodecParameters;
struct AVPacket;

namespace vantrell::media {

enum class NalCodec { kH264, kHevc };

// The length field's size of length-prefixed NAL units, from an avcC or
// hvcC header; 0 for start codes.
int nalLengthSize(NalCodec codec, const uint8_t* extradata, size_t size);

// True when decoding can start at this packet and reproduce every frame
// from it on in presentation order exactly: for H.264 an IDR picture, or an
// I picture at an exact recovery point (an open GOP's); for HEVC an intra
// random access point, whose leading pictures come before it. The NAL units
// are length-prefixed as MP4 and Matroska keep them (lengthSize 1 to 4) or
// follow start codes (0).
bool startsCleanly(NalCodec codec, const uint8_t* data, size_t size, int lengthSize);

// The same for a packet of a stream of any codec: for codecs other than
// H.264 and HEVC, the container's keyframe mark.
bool startsCleanly(const AVCodecParameters* par, const AVPacket* pkt);

// True when the packet holds an IDR picture (HEVC: IDR or BLA), before
// which the decoder shows every picture decoded before it, whatever their
// timestamps.
bool resetsOrder(NalCodec codec, const uint8_t* data, size_t size, int lengthSize);
// The same for a packet of a stream of any codec; false for codecs other
// than H.264 and HEVC.
bool resetsOrder(const AVCodecParameters* par, const AVPacket* pkt);

// False when the packet holds no slice as far as its bytes can be read (no
// picture comes of it: a damaged capture's packet of zeros); true where a
// slice NAL unit is found or the units cannot be told apart to the end.
bool holdsSlice(NalCodec codec, const uint8_t* data, size_t size, int lengthSize);
// The same for a packet of a stream of any codec; true for codecs other
// than H.264 and HEVC.
bool holdsSlice(const AVCodecParameters* par, const AVPacket* pkt);

// The most temporal sub-layers an HEVC SPS among the NAL units before the
// first slice declares (lengthSize as for startsCleanly), or, for an hvcC
// header (lengthSize -1), the stream's; 0 where none is declared.
int hevcSubLayers(const uint8_t* data, size_t size, int lengthSize);

}  // namespace vantrell::media
