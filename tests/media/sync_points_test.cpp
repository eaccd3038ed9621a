// Where decoding can start, from the NAL units of crafted H.264 and HEVC
// packets, each in every framing a container gives them.
#include "media/input/ffmpeg/sync_points.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vantrell::media {
namespace {

using Bytes = std::vector<uint8_t>;

// The packet's bytes with each NAL unit after a start code of `startCode`
// bytes (3 or 4), or after a big-endian length of `lengthSize` bytes.
Bytes framed(const std::vector<Bytes>& nals, int lengthSize, int startCode = 3) {
  Bytes out;
  for (const Bytes& nal : nals) {
    if (lengthSize == 0) {
      out.insert(out.end(), static_cast<size_t>(startCode - 1), 0);
      out.push_back(1);
    } else {
      for (int i = lengthSize - 1; i >= 0; --i) out.push_back((nal.size() >> (8 * i)) & 0xFF);
    }
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// H.264: SPS, PPS, an SEI of a recovery point at this picture with exact
// match (recovery_frame_cnt 0, exact_match_flag 1), and slices.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kRecoveryExact = {0x06, 0x06, 0x01, 0xC4, 0x80};
const Bytes kRecoveryInexact = {0x06, 0x06, 0x01, 0x84, 0x80};
const Bytes kRecoveryLater = {0x06, 0x06, 0x01, 0x71, 0x80};  // recovery_frame_cnt 2
// Unregistered user data whose payload holds an emulation-prevention byte
// (00 00 03 01 is the payload 00 00 01), then the recovery point.
const Bytes kUserDataThenRecovery = {0x06, 0x05, 0x03, 0x00, 0x00, 0x03,
                                     0x01, 0x06, 0x01, 0xC4, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00};
const Bytes kISlice = {0x41, 0x88, 0x84, 0x00};   // first_mb 0, slice_type 7
const Bytes kISlice2 = {0x21, 0xB0, 0x84, 0x00};  // slice_type 2
const Bytes kPSlice = {0x41, 0x98, 0x84, 0x00};   // slice_type 5
const Bytes kSiSlice = {0x01, 0x94, 0x84, 0x00};  // slice_type 9
const Bytes kCutSlice = {0x41, 0x00};             // no slice type

// HEVC: two-byte NAL headers, the type in bits 1-6 of the first.
Bytes hevc(int type) {
  return {static_cast<uint8_t>(type << 1), 0x01, 0xAF, 0x09};
}

TEST(SyncPoints, WhereDecodingCanStart) {
  const struct {
    const char* name;
    NalCodec codec;
    std::vector<Bytes> nals;
    bool clean;
  } cases[] = {
      {"H.264 IDR", NalCodec::kH264, {kIdr}, true},
      {"H.264 IDR after its parameter sets", NalCodec::kH264, {kSps, kPps, kIdr}, true},
      {"H.264 P slice", NalCodec::kH264, {kPSlice}, false},
      {"H.264 I slice without a recovery point", NalCodec::kH264, {kSps, kPps, kISlice}, false},
      {"H.264 I slice at an exact recovery point",
       NalCodec::kH264,
       {kRecoveryExact, kISlice},
       true},
      {"H.264 slice type 2 at an exact recovery point",
       NalCodec::kH264,
       {kSps, kPps, kRecoveryExact, kISlice2},
       true},
      {"H.264 SI slice at an exact recovery point",
       NalCodec::kH264,
       {kRecoveryExact, kSiSlice},
       true},
      {"H.264 P slice at an exact recovery point",
       NalCodec::kH264,
       {kRecoveryExact, kPSlice},
       false},
      {"H.264 recovery point without exact match",
       NalCodec::kH264,
       {kRecoveryInexact, kISlice},
       false},
      {"H.264 recovery point frames later", NalCodec::kH264, {kRecoveryLater, kISlice}, false},
      {"H.264 recovery point after escaped user data",
       NalCodec::kH264,
       {kUserDataThenRecovery, kISlice},
       true},
      {"H.264 slice header cut short", NalCodec::kH264, {kRecoveryExact, kCutSlice}, false},
      {"H.264 recovery point after the slice", NalCodec::kH264, {kISlice, kRecoveryExact}, false},
      {"H.264 parameter sets alone", NalCodec::kH264, {kSps, kPps}, false},
      {"HEVC IDR_W_RADL", NalCodec::kHevc, {hevc(19)}, true},
      {"HEVC IDR_N_LP", NalCodec::kHevc, {hevc(20)}, true},
      {"HEVC CRA after VPS, SPS, PPS and SEI",
       NalCodec::kHevc,
       {hevc(32), hevc(33), hevc(34), hevc(39), hevc(21)},
       true},
      {"HEVC BLA_W_LP", NalCodec::kHevc, {hevc(16)}, true},
      {"HEVC TRAIL_R", NalCodec::kHevc, {hevc(1)}, false},
      {"HEVC RASL_N", NalCodec::kHevc, {hevc(8)}, false},
      {"HEVC reserved IRAP type 22", NalCodec::kHevc, {hevc(22)}, false},
      {"HEVC CRA after a trailing slice", NalCodec::kHevc, {hevc(1), hevc(21)}, false},
      {"HEVC parameter sets alone", NalCodec::kHevc, {hevc(32), hevc(33), hevc(34)}, false},
      {"HEVC CRA after a one-byte unit", NalCodec::kHevc, {{0x40}, hevc(21)}, true},
  };
  for (const auto& c : cases) {
    for (int lengthSize : {0, 1, 2, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", length size " + std::to_string(lengthSize));
      const Bytes packet = framed(c.nals, lengthSize);
      EXPECT_EQ(startsCleanly(c.codec, packet.data(), packet.size(), lengthSize), c.clean);
    }
    SCOPED_TRACE(std::string(c.name) + ", four-byte start codes");
    const Bytes packet = framed(c.nals, 0, 4);
    EXPECT_EQ(startsCleanly(c.codec, packet.data(), packet.size(), 0), c.clean);
  }
}

// Only an IDR (HEVC: IDR or BLA) makes the decoder show every earlier
// picture first; a recovery point or a CRA starts cleanly but does not.
TEST(SyncPoints, WhereTheDecoderShowsEveryEarlierPictureFirst) {
  const struct {
    const char* name;
    NalCodec codec;
    std::vector<Bytes> nals;
    bool resets;
  } cases[] = {
      {"H.264 IDR after its parameter sets", NalCodec::kH264, {kSps, kPps, kIdr}, true},
      {"H.264 exact recovery point", NalCodec::kH264, {kRecoveryExact, kISlice}, false},
      {"H.264 P slice", NalCodec::kH264, {kPSlice}, false},
      {"HEVC IDR_W_RADL", NalCodec::kHevc, {hevc(32), hevc(19)}, true},
      {"HEVC IDR_N_LP", NalCodec::kHevc, {hevc(20)}, true},
      {"HEVC BLA_W_LP", NalCodec::kHevc, {hevc(16)}, true},
      {"HEVC CRA", NalCodec::kHevc, {hevc(21)}, false},
      {"HEVC TRAIL_R", NalCodec::kHevc, {hevc(1)}, false},
  };
  for (const auto& c : cases) {
    for (int lengthSize : {0, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", length size " + std::to_string(lengthSize));
      const Bytes packet = framed(c.nals, lengthSize);
      EXPECT_EQ(resetsOrder(c.codec, packet.data(), packet.size(), lengthSize), c.resets);
    }
  }
}

TEST(SyncPoints, LengthsThatDoNotFitEndTheSearch) {
  Bytes tooLong = framed({kPSlice, kIdr}, 4);
  tooLong[3] = 0x40;  // the first unit claims more than the packet holds
  EXPECT_FALSE(startsCleanly(NalCodec::kH264, tooLong.data(), tooLong.size(), 4));
  const Bytes zeroFirst = {0, 0, 0, 0, 0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00};
  EXPECT_FALSE(startsCleanly(NalCodec::kH264, zeroFirst.data(), zeroFirst.size(), 4));
  const Bytes cutPrefix = {0, 0, 0};
  EXPECT_FALSE(startsCleanly(NalCodec::kH264, cutPrefix.data(), cutPrefix.size(), 4));
  EXPECT_FALSE(startsCleanly(NalCodec::kHevc, nullptr, 0, 0));
  // A start code at the very end, with nothing after it.
  const Bytes lone = {0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x01};
  EXPECT_TRUE(startsCleanly(NalCodec::kH264, lone.data(), lone.size(), 0));
}

// A packet holds no slice only where its bytes say so to the end: a
// capture's packet of zeros, or parameter sets and SEI alone.
TEST(SyncPoints, PacketsWithoutASlice) {
  const Bytes zeros(64, 0);
  Bytes overrun = framed({kSps, kPps}, 4);
  overrun[3] = 0x40;  // the first unit claims more than the packet holds
  Bytes cutShort = framed({kSps, kPps}, 4);
  cutShort.pop_back();
  const struct {
    const char* name;
    NalCodec codec;
    Bytes packet;
    int lengthSize;
    bool slice;
  } cases[] = {
      {"H.264 IDR after start codes", NalCodec::kH264, framed({kSps, kPps, kIdr}, 0), 0, true},
      {"H.264 P slice, length-prefixed", NalCodec::kH264, framed({kPSlice}, 4), 4, true},
      {"H.264 SI slice, 2-byte lengths", NalCodec::kH264, framed({kSiSlice}, 2), 2, true},
      {"H.264 parameter sets and SEI alone", NalCodec::kH264,
       framed({kSps, kPps, kRecoveryExact}, 0), 0, false},
      {"the same, length-prefixed", NalCodec::kH264, framed({kSps, kPps, kRecoveryExact}, 4), 4,
       false},
      {"zeros after start codes' place", NalCodec::kH264, zeros, 0, false},
      {"zeros, length-prefixed", NalCodec::kHevc, zeros, 4, false},
      {"a length past the end", NalCodec::kH264, overrun, 4, true},
      {"a last unit cut short", NalCodec::kH264, cutShort, 4, true},
      {"a zero length, then a slice",
       NalCodec::kH264,
       {0, 0, 0, 0, 0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00},
       4,
       true},
      {"HEVC TRAIL_R", NalCodec::kHevc, framed({hevc(1)}, 4), 4, true},
      {"HEVC CRA after start codes", NalCodec::kHevc, framed({hevc(32), hevc(21)}, 0), 0, true},
      {"HEVC VPS, SPS, PPS alone", NalCodec::kHevc, framed({hevc(32), hevc(33), hevc(34)}, 0), 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holdsSlice(c.codec, c.packet.data(), c.packet.size(), c.lengthSize), c.slice);
  }
}

TEST(SyncPoints, LengthSizeFromTheCodecHeader) {
  const Bytes avcc = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00};
  EXPECT_EQ(nalLengthSize(NalCodec::kH264, avcc.data(), avcc.size()), 4);
  Bytes avcc2 = avcc;
  avcc2[4] = 0xFD;
  EXPECT_EQ(nalLengthSize(NalCodec::kH264, avcc2.data(), avcc2.size()), 2);
  // Annex B extradata (parameter sets after start codes), too short, none.
  const Bytes annexB = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1E};
  EXPECT_EQ(nalLengthSize(NalCodec::kH264, annexB.data(), annexB.size()), 0);
  EXPECT_EQ(nalLengthSize(NalCodec::kH264, avcc.data(), 6), 0);
  EXPECT_EQ(nalLengthSize(NalCodec::kH264, nullptr, 0), 0);

  Bytes hvcc(23, 0);
  hvcc[0] = 0x01;
  hvcc[21] = 0x0F;
  EXPECT_EQ(nalLengthSize(NalCodec::kHevc, hvcc.data(), hvcc.size()), 4);
  hvcc[21] = 0x0C;
  EXPECT_EQ(nalLengthSize(NalCodec::kHevc, hvcc.data(), hvcc.size()), 1);
  // An hvcC cut short of its length field: an avcC's offset is no answer.
  EXPECT_EQ(nalLengthSize(NalCodec::kHevc, hvcc.data(), 22), 0);
}

// HEVC SPS units: the VPS id 0, then sps_max_sub_layers_minus1 and the
// temporal id nesting flag.
Bytes hevcSps(int subLayers) {
  return {33 << 1, 0x01, static_cast<uint8_t>((subLayers - 1) << 1 | 1), 0x01, 0x60};
}

TEST(SyncPoints, TemporalSubLayersOfAnHevcStream) {
  const struct {
    const char* name;
    std::vector<Bytes> nals;
    int layers;
  } cases[] = {
      {"one sub-layer", {hevc(32), hevcSps(1), hevc(34), hevc(19)}, 1},
      {"three sub-layers", {hevc(32), hevcSps(3), hevc(34), hevc(19)}, 3},
      {"the most of two SPS", {hevcSps(1), hevcSps(7), hevc(21)}, 7},
      {"a slice without an SPS", {hevc(1)}, 0},
      {"an SPS after the first slice", {hevc(21), hevcSps(3)}, 0},
      {"an SPS cut short", {{33 << 1, 0x01}, hevc(21)}, 0},
  };
  for (const auto& c : cases) {
    for (int lengthSize : {0, 1, 2, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", length size " + std::to_string(lengthSize));
      const Bytes packet = framed(c.nals, lengthSize);
      EXPECT_EQ(hevcSubLayers(packet.data(), packet.size(), lengthSize), c.layers);
    }
  }
  // An hvcC header says the stream's count itself (0 where it does not know).
  Bytes hvcc(23, 0);
  hvcc[0] = 0x01;
  for (int layers : {0, 1, 3, 7}) {
    hvcc[21] = static_cast<uint8_t>(layers << 3 | 0x07);
    EXPECT_EQ(hevcSubLayers(hvcc.data(), hvcc.size(), -1), layers);
  }
  EXPECT_EQ(hevcSubLayers(hvcc.data(), 22, -1), 0);
  EXPECT_EQ(hevcSubLayers(nullptr, 0, -1), 0);
}

// The packet form, as the index asks: the codec and length size from the
// stream's parameters; other codecs by the container's keyframe mark.
TEST(SyncPoints, PacketsOfAStream) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  AVPacket* pkt = av_packet_alloc();
  ASSERT_TRUE(par && pkt);
  const Bytes avcc = {0x01, 0x42, 0xC0, 0x1E, 0xFD, 0xE1, 0x00};
  const struct {
    AVCodecID codec;
    bool avcc;
    std::vector<Bytes> nals;
    int lengthSize;
    bool keyMark;
    bool clean;
  } cases[] = {
      {AV_CODEC_ID_H264, true, {kRecoveryExact, kISlice}, 2, false, true},
      {AV_CODEC_ID_H264, true, {kISlice}, 2, true, false},
      {AV_CODEC_ID_H264, false, {kSps, kPps, kIdr}, 0, false, true},
      {AV_CODEC_ID_HEVC, false, {hevc(21)}, 0, false, true},
      {AV_CODEC_ID_HEVC, false, {hevc(1)}, 0, true, false},
      {AV_CODEC_ID_MPEG2VIDEO, false, {kIdr}, 0, false, false},
      {AV_CODEC_ID_MPEG2VIDEO, false, {kPSlice}, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(avcodec_get_name(c.codec)) + " case " + std::to_string(&c - cases));
    av_freep(&par->extradata);
    par->extradata_size = 0;
    par->codec_id = c.codec;
    if (c.avcc) {
      par->extradata =
          static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      ASSERT_TRUE(par->extradata);
      std::copy(avcc.begin(), avcc.end(), par->extradata);
      par->extradata_size = static_cast<int>(avcc.size());
    }
    Bytes packet = framed(c.nals, c.lengthSize);
    pkt->data = packet.data();
    pkt->size = static_cast<int>(packet.size());
    pkt->flags = c.keyMark ? AV_PKT_FLAG_KEY : 0;
    EXPECT_EQ(startsCleanly(par, pkt), c.clean);
    pkt->data = nullptr;
    pkt->size = 0;
  }
  av_packet_free(&pkt);
  avcodec_parameters_free(&par);
}

}  // namespace
}  // namespace vantrell::media
