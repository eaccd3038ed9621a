// The FFmpeg reader on the kinds of file people bring: edit lists, fragments,
// variable frame rates, interlaced and camera formats, hidden frames, image
// sequences, extra streams. Frame n is frame n of ffmpeg's own in-order
// decode, read in order, alone, in any order, on one CPU or from a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_environment.h"
#include "media/input/ffmpeg/decoder_clip.h"
#include "media/input/ffmpeg/ffmpeg_reader.h"
#include "media/input/ffmpeg/format_conversion.h"
#include "media_test_support.h"
#include "tests/support/one_cpu.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace vantrell::media {
namespace {

using testing::fnv1a;
using testing::kFnvOffset;
using testing::OneCpu;
using testing::ScratchDir;
using testing::shellQuote;

// How a case's file is made: a bash script run in a folder of its own, with
// `ff` running ffmpeg quietly and $SRC standing for 100 frames (4 s) of
// ffmpeg's test source at 320x240.
struct RealFile {
  const char* name;
  const char* file;
  const char* make;
  // Changes the file made, where ffmpeg cannot write it so.
  void (*edit)(const std::string& path) = nullptr;
  // Why the reader is known to give a wrong frame here, for a fault too
  // large to mend beside the reader's other work; null where it is right.
  const char* knownFault = nullptr;
  // The frame a first reader, reading in order, refuses where only decoding
  // tells that a packet before it gives no picture; -1 where none is.
  int refusedOnce = -1;
};

void PrintTo(const RealFile& c, std::ostream* os) {
  *os << c.name;
}

#define SRC_H264 "ff $SRC -c:v libx264 -g 50 -bf 3 src.mp4 && "
#define TWO_PASS(opts, out)                                               \
  "ff $SRC " opts " -pass 1 -passlogfile pass -f null - && ff $SRC " opts \
  " -pass 2 -passlogfile pass " out

// The 32-bit big-endian number at `at`.
uint32_t be32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 |
         static_cast<uint8_t>(b[at + 3]);
}

void putBe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The first box of `type` among the boxes from `from` to `end`; npos when
// there is none. Boxes of 32-bit sizes alone, as ffmpeg writes small files.
size_t findBox(const std::string& b, size_t from, size_t end, const char* type) {
  for (size_t at = from; at + 8 <= end;) {
    const size_t size = be32(b, at);
    if (size < 8 || at + size > end) return std::string::npos;
    if (b.compare(at + 4, 4, type) == 0) return at;
    at += size;
  }
  return std::string::npos;
}

// The first track's edit list made two edits of a second each, from frame
// 10 and from frame 60 of its 25 a second, both within a GOP: a MOV edited
// in an editor that keeps the cuts as edits. The index comes last, so
// growing it moves no sample.
void twoEdits(const std::string& path) {
  std::string b = testing::readText(path);
  const size_t moov = findBox(b, 0, b.size(), "moov");
  ASSERT_NE(moov, std::string::npos);
  ASSERT_GT(moov, findBox(b, 0, b.size(), "mdat")) << "the index comes first";
  const size_t moovEnd = moov + be32(b, moov);
  const size_t mvhd = findBox(b, moov + 8, moovEnd, "mvhd");
  const size_t trak = findBox(b, moov + 8, moovEnd, "trak");
  ASSERT_NE(mvhd, std::string::npos);
  ASSERT_NE(trak, std::string::npos);
  const size_t trakEnd = trak + be32(b, trak);
  const size_t edts = findBox(b, trak + 8, trakEnd, "edts");
  const size_t mdia = findBox(b, trak + 8, trakEnd, "mdia");
  ASSERT_NE(edts, std::string::npos);
  ASSERT_NE(mdia, std::string::npos);
  const size_t elst = findBox(b, edts + 8, edts + be32(b, edts), "elst");
  const size_t mdhd = findBox(b, mdia + 8, mdia + be32(b, mdia), "mdhd");
  ASSERT_NE(elst, std::string::npos);
  ASSERT_NE(mdhd, std::string::npos);
  ASSERT_EQ(b[mvhd + 8], 0);
  ASSERT_EQ(b[mdhd + 8], 0);
  ASSERT_EQ(b[elst + 8], 0);
  ASSERT_EQ(be32(b, elst + 12), 1u) << "one edit";
  const uint32_t movieScale = be32(b, mvhd + 20);
  const uint32_t frameTicks = be32(b, mdhd + 20) / 25;
  const uint32_t start = be32(b, elst + 20);  // of the media, past B-frames' delay
  std::string edits(40, '\0');
  putBe32(edits, 0, 40);
  edits.replace(4, 4, "elst");
  putBe32(edits, 12, 2);
  for (int i = 0; i < 2; ++i) {
    putBe32(edits, 16 + 12 * i, movieScale);
    putBe32(edits, 20 + 12 * i, start + (i ? 60 : 10) * frameTicks);
    putBe32(edits, 24 + 12 * i, 0x10000);
  }
  const size_t grown = edits.size() - be32(b, elst);
  for (size_t box : {moov, trak, edts}) putBe32(b, box, be32(b, box) + grown);
  b.replace(elst, be32(b, elst), edits);
  testing::writeFile(path, b);
}

// The offset and size of each of the video's packets, in file order, as
// ffprobe finds them; its offset is where the packet's own bytes start,
// found by their first bytes past the container's header of it.
std::vector<std::pair<size_t, size_t>> videoPackets(const std::string& path) {
  std::FILE* pipe =
      popen((shellQuote(FFPROBE_PROGRAM) +
             " -v error -select_streams v:0 -show_entries packet=pos,size,data -show_data "
             "-of compact " +
             shellQuote(path))
                .c_str(),
            "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char chunk[1 << 16];
  for (size_t n; pipe && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  if (pipe) pclose(pipe);
  const std::string file = testing::readText(path);
  std::vector<std::pair<size_t, size_t>> packets;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t size = line.find("size="), pos = line.find("|pos="), data = line.find(": ");
    if (size == std::string::npos || pos == std::string::npos || data == std::string::npos) {
      continue;
    }
    std::string head;
    for (size_t at = data + 2; at + 1 < line.size() && head.size() < 16; at += 2) {
      if (line[at] == ' ' && line[at + 1] == ' ') break;
      if (line[at] == ' ') ++at;
      head.push_back(static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16)));
    }
    const size_t from = std::stoull(line.substr(pos + 5));
    const size_t at = file.find(head, from);
    EXPECT_TRUE(at != std::string::npos && at - from < 64) << path << ": " << line.substr(0, 80);
    packets.emplace_back(at, std::stoull(line.substr(size + 5)));
  }
  return packets;
}

enum class Damage {
  kZeros,    // a capture's lost buffer
  kGarbage,  // bytes of another stream
  kMiddle,   // zeros from a quarter in to the middle, its header and end kept
};

// The video's packets `which` (by their place in file order) overwritten in
// place, as damage to a capture leaves them.
void damagePackets(const std::string& path, std::initializer_list<int> which, Damage how) {
  const std::vector<std::pair<size_t, size_t>> packets = videoPackets(path);
  std::string b = testing::readText(path);
  std::mt19937 random(61);
  for (int i : which) {
    ASSERT_LT(static_cast<size_t>(i), packets.size()) << path;
    const auto [at, size] = packets[static_cast<size_t>(i)];
    ASSERT_LE(at + size, b.size());
    for (size_t k = 0; k < size; ++k) {
      char& c = b[at + k];
      switch (how) {
        case Damage::kZeros: c = 0; break;
        case Damage::kGarbage: c = static_cast<char>(random()); break;
        case Damage::kMiddle:
          if (k >= size / 4 && k < size / 2) c = 0;
          break;
      }
    }
  }
  testing::writeFile(path, b);
}

#define MJPEG_AVI "ff $SRC -pix_fmt yuvj420p -c:v mjpeg -q:v 3 mjpeg.avi"

const RealFile kFiles[] = {
    // A stream-copy cut keeps the GOP before the cut and an edit list that
    // starts the clip at the cut.
    {"Mp4CutWithAnEditList", "cut.mp4", SRC_H264 "ff -ss 2.1 -i src.mp4 -c copy cut.mp4"},
    {"Mp4CutWithoutAnEditList", "cut.mp4",
     SRC_H264 "ff -ss 2.1 -i src.mp4 -c copy -use_editlist 0 cut.mp4"},
    // Its index first, so that it reads from a pipe too.
    {"Mp4CutWithAnEditListIndexFirst", "cut.mp4",
     SRC_H264 "ff -ss 2.1 -i src.mp4 -c copy -movflags +faststart cut.mp4"},
    // Open GOPs: the cut starts at a recovery point or CRA picture whose
    // leading pictures refer to pictures before it.
    {"H264OpenGopCutMp4", "cut.mp4",
     "ff $SRC -c:v libx264 -x264-params keyint=50:bframes=3:open-gop=1 src.mp4 && "
     "ff -ss 2.1 -i src.mp4 -c copy cut.mp4"},
    {"HevcCraCutMp4", "cut.mp4",
     "ff $SRC -c:v libx265 -x265-params open-gop=1:keyint=50:bframes=4:log-level=error src.mp4 "
     "&& ff -ss 2.1 -i src.mp4 -c copy cut.mp4"},
    {"HevcCutWithoutKeyframeMkv", "nokey.mkv",
     "ff $SRC -frames:v 200 -c:v libx265 -x265-params keyint=50:bframes=3:log-level=error "
     "src.mp4 && ff -i src.mp4 -ss 2.1 -c copy -copyinkf nokey.mkv"},
    {"Mp4NegativeCompositionOffsets", "neg.mp4",
     "ff $SRC -c:v libx264 -g 50 -bf 3 -movflags negative_cts_offsets neg.mp4"},
    {"Mp4NegativeCompositionOffsetsCut", "cut.mp4",
     SRC_H264 "ff -ss 2.1 -i src.mp4 -c copy -movflags negative_cts_offsets cut.mp4"},
    // An empty edit before the media's, and the media's own starting within
    // its first GOP.
    {"MovDelayedCutTwoEdits", "cut.mov",
     SRC_H264 "ff -itsoffset 1.5 -ss 2.1 -i src.mp4 -c copy cut.mov"},
    {"MovTwoEditsWithinGops", "edits.mov", "ff $SRC -c:v libx264 -g 50 -bf 3 edits.mov", twoEdits},
    {"MovWithTimecodeTrack", "tc.mov",
     "ff $SRC -c:v libx264 -g 25 -bf 3 -timecode 01:00:00:00 tc.mov"},
    {"FragmentedMp4", "frag.mp4",
     "ff $SRC -c:v libx264 -g 25 -bf 3 -movflags frag_keyframe+empty_moov+default_base_moof "
     "frag.mp4"},
    // Fragments every 0.3 s, most of them starting with no keyframe.
    {"FragmentedMp4ByDuration", "frag.mp4",
     "ff $SRC -c:v libx264 -g 50 -bf 3 -movflags empty_moov+default_base_moof -frag_duration "
     "300000 frag.mp4"},
    // Written to a pipe, as a live recording is: no cues, no duration.
    {"MkvWithoutCues", "live.mkv", "ff $SRC -c:v libx264 -g 25 -bf 3 -f matroska - > live.mkv"},
    // Every sixth frame dropped, as a capture drops them.
    {"VariableRateMp4", "vfr.mp4",
     "ff $SRC -vf \"select='not(eq(mod(n\\,6)\\,2))'\" -fps_mode vfr -c:v libx264 -bf 3 vfr.mp4"},
    {"VariableRateMkv", "vfr.mkv",
     "ff $SRC -vf \"select='not(eq(mod(n\\,6)\\,2))'\" -fps_mode vfr -c:v libx264 -bf 3 vfr.mkv"},
    {"Mpeg4BFramesAvi", "bf.avi", "ff $SRC -c:v mpeg4 -bf 2 -g 12 bf.avi"},
    {"XvidBFramesAvi", "xvid.avi", "ff $SRC -c:v libxvid -bf 2 -g 12 xvid.avi"},
    {"H264BFramesAvi", "h264.avi", "ff $SRC -c:v libx264 -g 25 -bf 3 h264.avi"},
    {"TheoraOgg", "theora.ogv", "ff $SRC -c:v libtheora -g 25 theora.ogv"},
    {"Wmv2Asf", "wmv2.wmv", "ff $SRC -c:v wmv2 -g 25 wmv2.wmv"},
    // The 33-bit timestamps wrap 2 s in.
    {"TsTimestampsWrap", "wrap.ts",
     "ff $SRC -c:v libx264 -g 25 -bf 3 -output_ts_offset 95441.5 wrap.ts"},
    {"SorensonFlv", "spark.flv", "ff $SRC -c:v flv -g 12 spark.flv"},
    {"H264BFramesFlv", "h264.flv", "ff $SRC -c:v libx264 -g 25 -bf 3 h264.flv"},
    // x264 codes interlaced video as MBAFF.
    {"InterlacedH264Ts", "mbaff.ts",
     "ff $SRC -flags +ildct+ilme -c:v libx264 -x264opts interlaced=1 -g 25 -bf 2 mbaff.ts"},
    {"InterlacedBottomFirstH264Mkv", "mbaff.mkv",
     "ff $SRC -flags +ildct+ilme -c:v libx264 -x264opts interlaced=1:bff=1 -g 25 -bf 2 "
     "mbaff.mkv"},
    {"InterlacedMpeg2Ts", "field.ts",
     "ff $SRC -flags +ildct+ilme -top 1 -c:v mpeg2video -g 12 -bf 2 field.ts"},
    // Camera formats, converted to 8-bit 4:2:0 as they are read.
    {"H264422TenBitMp4", "422.mp4",
     "ff $SRC -pix_fmt yuv422p10le -c:v libx264 -g 25 -bf 3 422.mp4"},
    {"Hevc420TenBitMp4", "hevc10.mp4",
     "ff $SRC -pix_fmt yuv420p10le -c:v libx265 -x265-params keyint=25:bframes=3:log-level=error "
     "hevc10.mp4"},
    // As phones record: full range, rotated; ffmpeg turns the frames upright.
    {"FullRangeH264Mp4", "full.mp4", "ff $SRC -pix_fmt yuvj420p -c:v libx264 -g 25 -bf 3 full.mp4"},
    {"RotatedPhoneMp4", "rot.mp4",
     SRC_H264 "ff -i src.mp4 -c copy -metadata:s:v:0 rotate=90 rot.mp4"},
    {"RotatedHalfTurnMp4", "rot.mp4",
     SRC_H264 "ff -i src.mp4 -c copy -metadata:s:v:0 rotate=180 rot.mp4"},
    {"RotatedThreeQuartersMp4", "rot.mp4",
     SRC_H264 "ff -i src.mp4 -c copy -metadata:s:v:0 rotate=270 rot.mp4"},
    {"ProResMov", "prores.mov",
     "ff $SRC -pix_fmt yuv422p10le -c:v prores_ks -profile:v 2 prores.mov"},
    {"DnxhrMov", "dnx.mov", "ff $SRC -pix_fmt yuv422p -c:v dnxhd -profile:v dnxhr_lb dnx.mov"},
    {"Mpeg2Mxf", "mpeg2.mxf", "ff $SRC -c:v mpeg2video -g 12 -bf 2 -b:v 2M mpeg2.mxf"},
    {"Vp9AltRefWebm", "vp9.webm",
     TWO_PASS("-c:v libvpx-vp9 -b:v 300k -auto-alt-ref 1 -lag-in-frames 16 -g 50", "vp9.webm")},
    // Alt-ref frames are packets of their own, never shown.
    {"Vp8AltRefWebm", "vp8.webm",
     TWO_PASS("-c:v libvpx -b:v 300k -auto-alt-ref 1 -lag-in-frames 16 -g 50", "vp8.webm")},
    {"Av1HiddenFramesMkv", "av1.mkv",
     "ff $SRC -c:v libaom-av1 -cpu-used 8 -lag-in-frames 16 -b:v 200k av1.mkv"},
    {"Av1Mp4", "av1.mp4", "ff $SRC -c:v libsvtav1 -preset 12 av1.mp4 2>/dev/null"},
    {"MjpegAvi", "mjpeg.avi", "ff $SRC -pix_fmt yuvj420p -c:v mjpeg -q:v 3 mjpeg.avi"},
    {"Mjpeg422Avi", "mjpeg.avi", "ff $SRC -pix_fmt yuvj422p -c:v mjpeg -q:v 3 mjpeg.avi"},
    // A numbered sequence, given by its pattern as ffmpeg takes it.
    {"PngSequence", "img%03d.png", "ff $SRC -frames:v 30 -f image2 img%03d.png"},
    {"JpegSequence", "img%03d.jpg",
     "ff $SRC -frames:v 30 -pix_fmt yuvj420p -q:v 3 -f image2 img%03d.jpg"},
    {"AnimatedPng", "anim.apng", "ff $SRC -frames:v 40 -f apng anim.apng"},
    {"AnimatedGif", "anim.gif", "ff $SRC -frames:v 40 anim.gif"},
    // Copied from a frame past the cut without the keyframe before it: the
    // first pictures lack their references.
    {"Mp4CutWithoutKeyframe", "nokey.mp4",
     "ff $SRC -frames:v 200 -c:v libx264 -g 50 -bf 3 src.mp4 && "
     "ff -i src.mp4 -ss 2.1 -c copy -copyinkf nokey.mp4"},
    {"MkvCutWithoutKeyframe", "nokey.mkv",
     "ff $SRC -frames:v 200 -c:v libx264 -g 50 -bf 3 src.mp4 && "
     "ff -i src.mp4 -ss 2.1 -c copy -copyinkf nokey.mkv"},
    {"SecondVideoStreamMkv", "two.mkv",
     "ff -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i mandelbrot=size=320x240:rate=25 "
     "-map 0 -map 1 -t 4 -pix_fmt yuv420p -c:v libx264 -g 25 -bf 2 two.mkv"},
    // A small first stream, which ffmpeg chooses as the default one over the
    // larger second.
    {"LargerSecondVideoStreamMp4", "two.mp4",
     "ff -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i testsrc2=size=320x240:rate=25 "
     "-map 0 -map 1 -t 4 -pix_fmt yuv420p -c:v libx264 -g 25 -bf 2 two.mp4"},
    // Neither stream marked the default: ffmpeg takes the larger.
    {"LargerSecondVideoStreamNoDefaultMkv", "two.mkv",
     "ff -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i testsrc2=size=320x240:rate=25 "
     "-map 0 -map 1 -t 4 -pix_fmt yuv420p -c:v libx264 -g 25 -bf 2 -disposition:v:0 0 "
     "-disposition:v:1 0 two.mkv"},
    {"LargerSecondVideoStreamNoDefaultTs", "two.ts",
     "ff -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i testsrc2=size=320x240:rate=25 "
     "-map 0 -map 1 -t 4 -pix_fmt yuv420p -c:v libx264 -g 25 -bf 2 two.ts"},
    {"CoverArtFirstMp4", "art.mp4",
     "ff -f lavfi -i mandelbrot=size=200x200 -frames:v 1 cover.png && " SRC_H264
     "ff -i cover.png -i src.mp4 -map 0 -map 1 -c copy -disposition:0 attached_pic art.mp4"},
    {"CoverArtFirstMkv", "art.mkv",
     "ff -f lavfi -i mandelbrot=size=200x200 -frames:v 1 cover.png && " SRC_H264
     "ff -i cover.png -i src.mp4 -map 0 -map 1 -c copy -disposition:0 attached_pic art.mkv"},
    // Damaged captures of intra-only video: a packet the decoder makes no
    // picture of is no frame, as ffmpeg counts them.
    {"MjpegAviPacketOfZeros", "mjpeg.avi", MJPEG_AVI,
     [](const std::string& p) { damagePackets(p, {40}, Damage::kZeros); }},
    {"MjpegAviPacketOfGarbage", "mjpeg.avi", MJPEG_AVI,
     [](const std::string& p) { damagePackets(p, {40}, Damage::kGarbage); }},
    {"MjpegAviFirstPacketOfZeros", "mjpeg.avi", MJPEG_AVI,
     [](const std::string& p) { damagePackets(p, {0}, Damage::kZeros); }},
    {"MjpegAviLastPacketOfGarbage", "mjpeg.avi", MJPEG_AVI,
     [](const std::string& p) { damagePackets(p, {99}, Damage::kGarbage); }},
    {"MjpegAviTwoPacketsInARow", "mjpeg.avi", MJPEG_AVI,
     [](const std::string& p) {
       damagePackets(p, {40, 41}, Damage::kGarbage);
     }},
    {"MjpegMovPacketOfZeros", "mjpeg.mov", "ff $SRC -pix_fmt yuvj420p -c:v mjpeg -q:v 3 mjpeg.mov",
     [](const std::string& p) {
       damagePackets(p, {40, 77}, Damage::kZeros);
     }},
    {"MjpegMkvPacketOfGarbage", "mjpeg.mkv",
     "ff $SRC -pix_fmt yuvj420p -c:v mjpeg -q:v 3 mjpeg.mkv",
     [](const std::string& p) { damagePackets(p, {40}, Damage::kGarbage); }},
    {"PngMovPacketOfZeros", "png.mov", "ff $SRC -c:v png png.mov",
     [](const std::string& p) { damagePackets(p, {40}, Damage::kZeros); }},
    {"ProResMovPacketOfGarbage", "prores.mov",
     "ff $SRC -pix_fmt yuv422p10le -c:v prores_ks -profile:v 2 prores.mov",
     [](const std::string& p) { damagePackets(p, {40}, Damage::kGarbage); }},
    // And of H.264 and HEVC: a packet of zeros holds no slice, after start
    // codes (AVI) or length-prefixed (Matroska), a reference picture or not.
    {"H264AviPacketOfZeros", "h264.avi",
     "ff $SRC -pix_fmt yuv420p -c:v libx264 -g 25 -bf 0 h264.avi",
     [](const std::string& p) { damagePackets(p, {40}, Damage::kZeros); }},
    {"H264MkvPacketsOfZeros", "h264.mkv",
     "ff $SRC -pix_fmt yuv420p -c:v libx264 -g 25 -bf 2 h264.mkv",
     [](const std::string& p) {
       damagePackets(p, {40, 61}, Damage::kZeros);
     }},
    {"HevcMkvPacketOfZeros", "hevc.mkv",
     "ff $SRC -pix_fmt yuv420p -c:v libx265 -x265-params log-level=error:keyint=25 hevc.mkv",
     [](const std::string& p) { damagePackets(p, {40}, Damage::kZeros); }},
    // Its header whole, its coded data not: only decoding it tells.
    {"DnxhrMovPacketZeroedWithin", "dnx.mov",
     "ff $SRC -pix_fmt yuv422p -c:v dnxhd -profile:v dnxhr_lb dnx.mov",
     [](const std::string& p) { damagePackets(p, {40}, Damage::kMiddle); }, nullptr, 40},
    {"DnxhrMovLastPacketZeroedWithin", "dnx.mov",
     "ff $SRC -pix_fmt yuv422p -c:v dnxhd -profile:v dnxhr_lb dnx.mov",
     [](const std::string& p) { damagePackets(p, {99}, Damage::kMiddle); }, nullptr, 99},
};

// ffprobe's "key=value" lines of one stream, the first of each key.
std::map<std::string, std::string> probe(const std::string& path, int stream,
                                         const std::string& entries) {
  std::FILE* pipe =
      popen((shellQuote(FFPROBE_PROGRAM) + " -v error -select_streams " + std::to_string(stream) +
             " -show_entries " + entries + " -of default=nw=1 " + shellQuote(path) + " 2>/dev/null")
                .c_str(),
            "r");
  std::map<std::string, std::string> out;
  char line[512];
  while (pipe && std::fgets(line, sizeof line, pipe)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const size_t eq = s.find('=');
    if (eq != std::string::npos) out.emplace(s.substr(0, eq), s.substr(eq + 1));
  }
  if (pipe) pclose(pipe);
  return out;
}

struct Chosen {
  int index = -1;             // none is video
  int width = 0, height = 0;  // of the frames ffmpeg gives, turned upright where it turns them
};

// The stream ffmpeg decodes of the file by default, as its program tells in
// its stream mapping, and the size of the frames it gives of it.
Chosen ffmpegsStream(const std::string& path, const ScratchDir& scratch) {
  const std::string y4m = scratch.path("first.y4m");
  const testing::RunResult mapped = testing::runShell(
      shellQuote(FFMPEG_PROGRAM) + " -nostdin -hide_banner -i " + shellQuote(path) +
          " -frames:v 1 -an -sn -dn -pix_fmt yuv420p -f yuv4mpegpipe -y " + shellQuote(y4m),
      scratch);
  const std::string header = testing::readText(y4m);
  std::remove(y4m.c_str());
  Chosen chosen;
  const size_t mapping = mapped.err.find("Stream mapping:");
  EXPECT_NE(mapping, std::string::npos) << mapped.err;
  if (mapping == std::string::npos ||
      std::sscanf(mapped.err.c_str() + mapping, "Stream mapping:\n Stream #0:%d", &chosen.index) !=
          1) {
    return {};
  }
  const size_t w = header.find(" W"), h = header.find(" H");
  EXPECT_TRUE(w != std::string::npos && h != std::string::npos) << mapped.err;
  if (w == std::string::npos || h == std::string::npos) return {};
  chosen.width = std::atoi(header.c_str() + w + 2);
  chosen.height = std::atoi(header.c_str() + h + 2);
  return chosen;
}

// The digests of ffmpeg's frames of `path`, in its decoder's own format and,
// where that is not 8-bit 4:2:0, through the reader's conversion of it.
std::vector<uint64_t> ffmpegsFrames(const std::string& path, const ScratchDir& scratch) {
  const Chosen chosen = ffmpegsStream(path, scratch);
  const int stream = chosen.index;
  const int width = chosen.width, height = chosen.height;
  EXPECT_GE(stream, 0) << path;
  if (stream < 0) return {};
  const std::string map = " -map 0:" + std::to_string(stream);
  // The first frames' properties, past any packets an edit list discards.
  std::map<std::string, std::string> frame = probe(
      path, stream, "frame=color_range,chroma_location,interlaced_frame -read_intervals %+#30");
  std::map<std::string, std::string> st =
      probe(path, stream, "stream=pix_fmt,field_order,color_range,chroma_location");
  const AVPixelFormat format = av_get_pix_fmt(st["pix_fmt"].c_str());
  EXPECT_NE(format, AV_PIX_FMT_NONE) << path;
  if (format == AV_PIX_FMT_NONE) return {};
  // Full-range 4:2:0 is taken as it is, never squeezed to limited range.
  const bool as420 = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
  const std::string raw = scratch.path("ffmpeg.raw");
  const testing::RunResult decoded = testing::runShell(
      shellQuote(FFMPEG_PROGRAM) + " -nostdin -v error -y -i " + shellQuote(path) + map +
          " -fps_mode passthrough -f rawvideo " + shellQuote(raw),
      scratch);
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  const std::vector<uint8_t> bytes = testing::readFile(raw);
  std::remove(raw.c_str());
  const size_t frameBytes = static_cast<size_t>(av_image_get_buffer_size(format, width, height, 1));
  EXPECT_EQ(bytes.size() % frameBytes, 0u) << path;
  std::vector<uint64_t> digests;
  if (as420) {
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
      digests.push_back(fnv1a(kFnvOffset, bytes.data() + at, frameBytes));
    }
    return digests;
  }
  // As the reader describes its source: the stream's properties, else the
  // first frame's.
  const auto either = [&](const char* key) {
    const std::string& v = st[key];
    return v.empty() || v == "unknown" || v == "unspecified" ? frame[key] : v;
  };
  SourceFormat source;
  source.pixelFormat = format;
  source.fullRange = either("color_range") == "pc" || format == AV_PIX_FMT_YUVJ422P ||
                     format == AV_PIX_FMT_YUVJ444P;
  const int siting = av_chroma_location_from_name(either("chroma_location").c_str());
  source.chromaLocation = siting < 0 ? AVCHROMA_LOC_UNSPECIFIED : siting;
  const std::string order = st["field_order"];
  source.fields = order == "tt" || order == "tb" || order == "bb" || order == "bt" ||
                  ((order.empty() || order == "unknown") && frame["interlaced_frame"] == "1");
  FormatConversion conversion(width, height, source);
  std::vector<uint8_t> out(static_cast<size_t>(width * height * 3 / 2));
  Planes420 to;
  to.data[0] = out.data();
  to.data[1] = out.data() + width * height;
  to.data[2] = to.data[1] + width * height / 4;
  to.pitch[0] = width;
  to.pitch[1] = to.pitch[2] = width / 2;
  for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
    uint8_t* planes[4] = {};
    int pitches[4] = {};
    av_image_fill_arrays(planes, pitches, bytes.data() + at, format, width, height, 1);
    SourcePlanes in;
    for (int i = 0; i < 4; ++i) {
      in.data[i] = planes[i];
      in.pitch[i] = pitches[i];
    }
    conversion.convert(in, to);
    digests.push_back(fnv1a(kFnvOffset, out.data(), out.size()));
  }
  return digests;
}

struct MadeFile {
  std::string path;
  std::vector<uint64_t> frames;  // ffmpeg's
  int width = 0, height = 0;     // of ffmpeg's frames
};

// One folder for the process, so that each file is made and decoded once.
const ScratchDir& scratch() {
  static const ScratchDir dir;
  return dir;
}

const MadeFile* madeFile(const RealFile& c) {
  static std::map<std::string, MadeFile> made;
  const auto it = made.find(c.name);
  if (it != made.end()) return &it->second;
  const std::string dir = scratch().path(c.name);
  const std::string script = "mkdir -p " + shellQuote(dir) + " && cd " + shellQuote(dir) +
                             " && ff() { " + shellQuote(FFMPEG_PROGRAM) +
                             " -nostdin -v error -y \"$@\"; } && "
                             "SRC='-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 100 "
                             "-pix_fmt yuv420p' && " +
                             c.make;
  const testing::RunResult r = testing::runShell(script, scratch());
  EXPECT_EQ(r.status, 0) << c.make << "\n" << r.err;
  if (r.status != 0) return nullptr;
  MadeFile m;
  m.path = dir + "/" + c.file;
  if (c.edit) c.edit(m.path);
  m.frames = ffmpegsFrames(m.path, scratch());
  const Chosen chosen = ffmpegsStream(m.path, scratch());
  m.width = chosen.width;
  m.height = chosen.height;
  if (::testing::Test::HasFailure()) return nullptr;
  return &made.emplace(c.name, std::move(m)).first->second;
}

class RealFiles : public ::testing::TestWithParam<RealFile> {
 protected:
  void SetUp() override {
    // Each test starts without the indexes an earlier one kept.
    ::setenv("XDG_CACHE_HOME", cache_.dir().c_str(), 1);
    file_ = madeFile(GetParam());
    ASSERT_NE(file_, nullptr);
    ASSERT_GT(file_->frames.size(), 20u) << "ffmpeg gives too few frames of " << file_->path;
    if (GetParam().knownFault) GTEST_SKIP() << GetParam().knownFault;
    if (GetParam().refusedOnce >= 0) expectRefusedOnce(GetParam().refusedOnce);
  }

  // A first reader, reading in order, gives ffmpeg's frames up to `n`,
  // refuses n naming it, the packet and both counts, and then numbers its
  // frames as ffmpeg does; the index it keeps is ffmpeg's count.
  void expectRefusedOnce(int n) {
    const int count = static_cast<int>(file_->frames.size());
    FfmpegReader first(file_->path);
    ASSERT_EQ(first.videoInfo().num_frames, count + 1);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(digestOf(first, i), file_->frames[static_cast<size_t>(i)]) << "frame " << i;
    }
    try {
      first.read(n, &env_);
      ADD_FAILURE() << "frame " << n << " is given";
    } catch (const MediaError& e) {
      const std::string counts =
          "it holds " + std::to_string(count) + " frames, not " + std::to_string(count + 1);
      for (const std::string& said :
           {"frame " + std::to_string(n) + " of", std::string("no picture"), counts}) {
        EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
      }
    }
    for (int i : {n, count - 1, n + 1}) {
      if (i >= count) continue;
      EXPECT_EQ(digestOf(first, i), file_->frames[static_cast<size_t>(i)]) << "frame " << i;
    }
  }

  // Frame n's digest, or a failure naming it and why.
  std::optional<uint64_t> digestOf(FfmpegReader& reader, int n) {
    try {
      const ReadFrame f = reader.read(n, &env_);
      if (f.frame) return testing::visibleDigest(f.frame);
      ADD_FAILURE() << "frame " << n << " is past the end";
    } catch (const std::exception& e) {
      ADD_FAILURE() << "frame " << n << ": " << e.what();
    }
    return std::nullopt;
  }

  // The count and every frame, read in order through the clip the program
  // reads, ahead on its own thread.
  void expectInOrder() {
    const PClip clip = openDecoderClip(file_->path, &env_);
    ASSERT_EQ(clip->GetVideoInfo().num_frames, static_cast<int>(file_->frames.size()));
    ASSERT_EQ(clip->GetVideoInfo().width, file_->width);
    ASSERT_EQ(clip->GetVideoInfo().height, file_->height);
    for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) {
      try {
        ASSERT_EQ(testing::visibleDigest(clip->GetFrame(n, &env_)), file_->frames[n])
            << "frame " << n;
      } catch (const std::exception& e) {
        FAIL() << "frame " << n << ": " << e.what();
      }
    }
  }

  // Frames alone, each by a reader of its own, then in random order by one,
  // back and forth, and by the clip over one.
  void expectSought() {
    const int count = static_cast<int>(file_->frames.size());
    std::vector<int> order(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(2027));
    order.resize(24);
    order.insert(order.begin(), count - 1);
    for (size_t i = 0; i < 6; ++i) {
      FfmpegReader alone(file_->path);
      EXPECT_EQ(digestOf(alone, order[i]), file_->frames[static_cast<size_t>(order[i])])
          << "frame " << order[i] << " alone";
    }
    FfmpegReader reader(file_->path);
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(digestOf(reader, order[i]), file_->frames[static_cast<size_t>(order[i])])
          << "frame " << order[i] << " after frame " << (i ? order[i - 1] : -1);
    }
    // The clip the program reads, which reads ahead of each frame asked for.
    const PClip clip = openDecoderClip(file_->path, &env_);
    for (size_t i = 0; i < order.size(); ++i) {
      try {
        EXPECT_EQ(testing::visibleDigest(clip->GetFrame(order[i], &env_)),
                  file_->frames[static_cast<size_t>(order[i])])
            << "clip's frame " << order[i] << " after frame " << (i ? order[i - 1] : -1);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "clip's frame " << order[i] << ": " << e.what();
      }
    }
  }

  ScratchDir cache_;
  host::HostEnvironment env_;
  const MadeFile* file_ = nullptr;
};

TEST_P(RealFiles, EveryFrameInOrderIsFfmpegsFrame) {
  expectInOrder();
}

TEST_P(RealFiles, FramesAloneAndInRandomOrderAreFfmpegsFrames) {
  expectSought();
}

TEST_P(RealFiles, OnOneCpuFramesInOrderAndSoughtAreFfmpegsFrames) {
  const OneCpu one;
  expectInOrder();
  expectSought();
}

// Read from standard input, in order, as `cat FILE | vantrell -i -` reads
// it: ffmpeg's frames, or, where ffmpeg cannot read the file from a pipe
// either (an MP4 whose index comes last), a refusal naming the input.
TEST_P(RealFiles, FromAPipeEveryFrameIsFfmpegsFrame) {
  if (file_->path.find('%') != std::string::npos) GTEST_SKIP() << "a sequence is many files";
  // Whether ffmpeg gives any frame of it from a pipe: decoders' messages
  // about damage do not say.
  std::FILE* counted =
      popen(("cat " + shellQuote(file_->path) + " | " + shellQuote(FFMPEG_PROGRAM) +
             " -nostdin -v quiet -i - -f rawvideo - | wc -c")
                .c_str(),
            "r");
  ASSERT_NE(counted, nullptr);
  long long pipedBytes = 0;
  EXPECT_EQ(std::fscanf(counted, "%lld", &pipedBytes), 1);
  pclose(counted);
  const bool ffmpegReads = pipedBytes > 0;
  // A reader that stops early leaves the writer's bytes unread.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int savedIn = dup(0);
  ASSERT_GE(savedIn, 0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  close(fds[0]);
  const std::vector<uint8_t> bytes = testing::readFile(file_->path);
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  std::vector<uint64_t> frames;
  std::string refusal;
  try {
    FfmpegReader reader("-");
    EXPECT_TRUE(reader.forwardOnly());
    for (int n = 0;; ++n) {
      const ReadFrame f = reader.read(n, &env_);
      if (!f.frame) break;
      frames.push_back(testing::visibleDigest(f.frame));
    }
  } catch (const MediaError& e) {
    refusal = e.what();
  }
  dup2(savedIn, 0);
  close(savedIn);
  writer.join();
  if (ffmpegReads) {
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(frames, file_->frames);
  } else {
    EXPECT_NE(refusal.find("standard input"), std::string::npos) << refusal;
  }
}

// Two recordings of different sizes joined by `cat`: ffmpeg scales the
// second to the first's size, which the reader does not; the frames before
// the change are ffmpeg's, and the first of the new size is refused, named.
TEST(RealFileOfTwoSizes, FramesUpToTheChangeAreFfmpegsAndTheNextIsRefused) {
  const ScratchDir dir;
  ::setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);
  const std::string path = dir.path("sizes.ts");
  const testing::RunResult made = testing::runShell(
      "cd " + shellQuote(dir.dir()) + " && ff() { " + shellQuote(FFMPEG_PROGRAM) +
          " -nostdin -v error -y \"$@\"; } && "
          "ff -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 60 -pix_fmt yuv420p -c:v "
          "libx264 -g 25 big.ts && ff -f lavfi -i mandelbrot=size=160x120:rate=25 -frames:v 30 "
          "-pix_fmt yuv420p -c:v libx264 -g 25 small.ts && cat big.ts small.ts > sizes.ts",
      dir);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<uint64_t> frames = ffmpegsFrames(dir.path("big.ts"), dir);
  ASSERT_EQ(frames.size(), 60u);
  host::HostEnvironment env;
  FfmpegReader reader(path);
  for (int n = 0; n < 60; ++n) {
    const ReadFrame f = reader.read(n, &env);
    ASSERT_TRUE(f.frame) << "frame " << n;
    EXPECT_EQ(testing::visibleDigest(f.frame), frames[static_cast<size_t>(n)]) << "frame " << n;
  }
  try {
    reader.read(60, &env);
    ADD_FAILURE() << "frame 60 of another size is given";
  } catch (const MediaError& e) {
    EXPECT_NE(std::string(e.what()).find("changes its size or pixel format at frame 60"),
              std::string::npos)
        << e.what();
  }
}

// A clip converted as it is read is turned after its conversion. ffmpeg
// cannot transpose 4:2:2 as it is and converts it its own way first, so the
// witness is the reader's frame of the file as stored, turned here sample by
// sample as ffmpeg turns each 4:2:0 file of the table above.
TEST(RotatedConvertedFile, FramesAreTheStoredFramesConvertedThenTurned) {
  const ScratchDir dir;
  ::setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);
  const testing::RunResult made = testing::runShell(
      "cd " + shellQuote(dir.dir()) + " && ff() { " + shellQuote(FFMPEG_PROGRAM) +
          " -nostdin -v error -y \"$@\"; } && "
          "ff -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 30 -pix_fmt yuv422p10le "
          "-c:v libx264 -g 10 -bf 2 src.mov && for r in 90 180 270; do "
          "ff -i src.mov -c copy -metadata:s:v:0 rotate=$r rot$r.mov; done",
      dir);
  ASSERT_EQ(made.status, 0) << made.err;
  using Place = std::pair<int, int>;
  struct Case {
    int rotate;
    bool quarter;
    // The stored sample that the turned plane's (x, y) is, in a stored plane
    // of w x h.
    Place (*from)(int x, int y, int w, int h);
  };
  const Case cases[] = {
      {90, true, [](int x, int y, int w, int) { return Place(w - 1 - y, x); }},
      {180, false, [](int x, int y, int w, int h) { return Place(w - 1 - x, h - 1 - y); }},
      {270, true, [](int x, int y, int, int h) { return Place(y, h - 1 - x); }},
  };
  host::HostEnvironment env;
  FfmpegReader stored(dir.path("src.mov"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotate);
    FfmpegReader turned(dir.path("rot" + std::to_string(c.rotate) + ".mov"));
    EXPECT_EQ(turned.description().convertedFrom, stored.description().convertedFrom);
    EXPECT_EQ(turned.description().turnedDegrees, 360 - c.rotate);
    ASSERT_EQ(turned.videoInfo().width, c.quarter ? 240 : 320);
    ASSERT_EQ(turned.videoInfo().height, c.quarter ? 320 : 240);
    for (int n : {17, 0, 29}) {
      const PVideoFrame want = stored.read(n, &env).frame;
      const PVideoFrame got = turned.read(n, &env).frame;
      ASSERT_TRUE(want && got) << "frame " << n;
      for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        const int w = want->GetRowSize(plane), h = want->GetHeight(plane);
        ASSERT_EQ(got->GetRowSize(plane), c.quarter ? h : w);
        ASSERT_EQ(got->GetHeight(plane), c.quarter ? w : h);
        int wrong = 0;
        for (int y = 0; y < got->GetHeight(plane); ++y) {
          for (int x = 0; x < got->GetRowSize(plane); ++x) {
            const auto [sx, sy] = c.from(x, y, w, h);
            wrong += got->GetReadPtr(plane)[y * got->GetPitch(plane) + x] !=
                     want->GetReadPtr(plane)[sy * want->GetPitch(plane) + sx];
          }
        }
        EXPECT_EQ(wrong, 0) << "frame " << n << ", plane " << plane;
      }
    }
  }
}

// ffmpeg resamples a frame rotated by any other angle; the reader refuses
// the file as it opens, naming the angle.
TEST(RotatedFileAtAnOddAngle, IsRefusedAtOpenNamingTheAngle) {
  const ScratchDir dir;
  ::setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);
  const testing::RunResult made = testing::runShell(
      "cd " + shellQuote(dir.dir()) + " && ff() { " + shellQuote(FFMPEG_PROGRAM) +
          " -nostdin -v error -y \"$@\"; } && "
          "ff -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 10 -pix_fmt yuv420p "
          "-c:v libx264 src.mp4 && ff -i src.mp4 -c copy -metadata:s:v:0 rotate=30 rot.mp4",
      dir);
  ASSERT_EQ(made.status, 0) << made.err;
  try {
    FfmpegReader reader(dir.path("rot.mp4"));
    ADD_FAILURE() << "opened";
  } catch (const MediaError& e) {
    EXPECT_NE(std::string(e.what()).find("is rotated by 330 degrees clockwise"), std::string::npos)
        << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RealFiles, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrell::media
