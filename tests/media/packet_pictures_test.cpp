// Whether a damaged packet of intra-only video gives a picture, as its bytes
// tell it, against ffmpeg's decoding of each JPEG.
#include "media/input/ffmpeg/packet_pictures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "media_test_support.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vantrell::media {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ScratchDir;
using testing::shellQuote;

// The place of the first `marker` segment of a JPEG ffmpeg wrote.
size_t markerAt(const Bytes& jpeg, uint8_t marker) {
  // Starts after the two bytes of the start of image and hops from segment to segment. The
  // big-endian length counts itself but not the marker: a length of 67 at p = 2 leads to p = 71.
  // Coded data follows the SOS segment, so only markers up to that one can be found reliably.
  for (size_t p = 2; p + 4 <= jpeg.size();) {
    if (jpeg[p + 1] == marker) return p;
    p += 2 + (static_cast<size_t>(jpeg[p + 2]) << 8 | jpeg[p + 3]);
  }
  ADD_FAILURE() << "no marker " << std::hex << int{marker};
  return 0;
}

// The pictures ffmpeg's decoder makes of a JPEG file, 0 or 1.
int ffmpegsPictures(const std::string& path, const ScratchDir& scratch) {
  // framemd5 prints header lines that start with '#' and one line for each frame, so grep exits
  // with 0 when there is a picture and 1 when there is none. The pipeline's status is grep's, so a
  // decoding error simply counts as no picture.
  const testing::RunResult r =
      testing::runShell(shellQuote(FFMPEG_PROGRAM) + " -nostdin -v error -f image2 -c:v mjpeg -i " +
                            shellQuote(path) + " -f framemd5 - | grep -vq '^#'",
                        scratch);
  // Any other status becomes -1, which equals neither expected count and so fails the test.
  return r.status == 0 || r.status == 1 ? 1 - r.status : -1;
}

TEST(PacketPictures, AJpegJudgedNoneOrShownIsSoForFfmpeg) {
  const ScratchDir dir;
  ASSERT_TRUE(
      testing::runFfmpeg("-f lavfi -i testsrc2=size=320x240 -frames:v 1 -pix_fmt yuvj420p "
                         "-q:v 3 " +
                             shellQuote(dir.path("whole.jpg")),
                         dir));
  const Bytes whole = testing::readFile(dir.path("whole.jpg"));
  ASSERT_GT(whole.size(), 1000u);
  const size_t sof = markerAt(whole, 0xC0), sos = markerAt(whole, 0xDA);
  const size_t dqt = markerAt(whole, 0xDB), dht = markerAt(whole, 0xC4);
  // The fixed seed gives the same garbage on every run.
  std::mt19937 random(5);
  const auto garbage = [&](size_t n) {
    Bytes b(n);
    for (uint8_t& c : b) c = static_cast<uint8_t>(random());
    return b;
  };
  // Overwrites in place, so the packet keeps its length and the markers found above keep their
  // offsets.
  const auto with = [&](size_t at, const Bytes& bytes) {
    Bytes b = whole;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  const auto cut = [&](size_t size) { return Bytes(whole.begin(), whole.begin() + size); };
  // The SOS segment for three components takes 14 bytes: the marker's 2 and a length of 12. The
  // cut falls just where the coded data begins.
  const Bytes headers = cut(sos + 14);
  struct Case {
    const char* name;
    Bytes packet;
    PacketPicture judged;
  };
  // Offsets count from a segment's marker, whose second byte is its type. In the frame header the
  // width is at 7, after the length, precision and height. The quantisation table's byte at 4
  // holds the precision in its high half, so 0x70 claims precision 7. The Huffman counts start at
  // 5, and 0xFF there claims 255 codes of one bit.
  const std::vector<Case> cases = {
      {"whole", whole, PacketPicture::kShown},
      {"zeros", Bytes(whole.size()), PacketPicture::kNone},
      {"garbage", garbage(whole.size()), PacketPicture::kDecode},
      {"garbage after the start of image", with(2, garbage(whole.size() - 2)),
       PacketPicture::kDecode},
      {"no frame header", with(sof, {0, 0}), PacketPicture::kNone},
      {"start and end of image alone", {0xFF, 0xD8, 0xFF, 0xD9}, PacketPicture::kNone},
      {"cut within its coded data", cut(whole.size() / 2), PacketPicture::kDecode},
      {"headers alone", headers, PacketPicture::kDecode},
      {"no start of image", with(0, {0, 0}), PacketPicture::kDecode},
      {"zeros within its coded data", with(sos + 100, Bytes(400)), PacketPicture::kShown},
      {"quantisation tables of a precision unknown", with(dqt + 4, {0x70}), PacketPicture::kDecode},
      {"Huffman tables of more codes than fit", with(dht + 5, {0xFF}), PacketPicture::kDecode},
      {"a frame of no width", with(sof + 7, {0, 0}), PacketPicture::kDecode},
      {"arithmetic coding", with(sof + 1, {0xC9}), PacketPicture::kDecode},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgePacket(AV_CODEC_ID_MJPEG, c.packet.data(), c.packet.size()), c.judged);
    // kDecode says that the bytes alone do not settle it, so there is no verdict to hold against
    // ffmpeg's.
    if (c.judged == PacketPicture::kDecode) continue;
    const std::string path = dir.path(std::to_string(i) + ".jpg");
    testing::writeFile(path, c.packet);
    EXPECT_EQ(ffmpegsPictures(path, dir), c.judged == PacketPicture::kShown ? 1 : 0);
  }
}

// No decoder runs here; the table alone states what is expected. The ProRes packets differ only in
// the four bytes "icpf" and the longer DNxHD ones only in their first two, so those bytes decide
// the verdict. The short PNG packet ends within the eight-byte signature, and the empty DNxHD
// packet checks a size of 0.
TEST(PacketPictures, OtherCodecsAreNoneWithoutTheHeaderTheirDecodersStartFrom) {
  const struct {
    int codec;
    Bytes packet;
    PacketPicture judged;
  } cases[] = {
      {AV_CODEC_ID_PNG,
       {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0},
       PacketPicture::kShown},
      {AV_CODEC_ID_PNG, Bytes(64), PacketPicture::kNone},
      {AV_CODEC_ID_PNG, {0x89, 'P', 'N', 'G'}, PacketPicture::kNone},
      {AV_CODEC_ID_PRORES, {0, 0, 0x6E, 0xE4, 'i', 'c', 'p', 'f', 0, 0x94}, PacketPicture::kShown},
      {AV_CODEC_ID_PRORES, {0, 0, 0x6E, 0xE4, 0, 0, 0, 0, 0, 0x94}, PacketPicture::kNone},
      {AV_CODEC_ID_DNXHD, {0, 0, 0x02, 0x80, 0x03, 0x01}, PacketPicture::kShown},
      {AV_CODEC_ID_DNXHD, {0x5A, 0x11, 0x02, 0x80, 0x03, 0x01}, PacketPicture::kNone},
      {AV_CODEC_ID_DNXHD, {}, PacketPicture::kNone},
      // A codec it knows nothing of: every packet a picture.
      {AV_CODEC_ID_FFV1, Bytes(64), PacketPicture::kShown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(avcodec_get_name(static_cast<AVCodecID>(c.codec)));
    EXPECT_EQ(judgePacket(c.codec, c.packet.data(), c.packet.size()), c.judged);
  }
}

}  // namespace
}  // namespace vantrell::media
