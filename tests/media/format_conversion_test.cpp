// Camera, still and RGB formats read as 8-bit 4:2:0: against ffmpeg's own
// conversion, within the bounds that its other chroma filter and rounding
// leave, and exactly where the result is fixed (4:2:0 taken as it is, chroma
// constant over each 4:2:0 sample's area, RGB by the key functions'
// equations, the same bytes whatever the threads or the order of reads).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/host_environment.h"
#include "host/memory_clip.h"
#include "media/input/ffmpeg/decoder_clip.h"
#include "media_test_support.h"

namespace vantrell::media {
namespace {

using host::PlaneData;
using testing::readFile;
using testing::runFfmpeg;
using testing::ScratchDir;
using testing::shellQuote;

void expectSame(const PlaneData& a, const PlaneData& b) {
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.u, b.u);
  EXPECT_EQ(a.v, b.v);
}

// How far frames are from ffmpeg's: the largest difference of a luma sample,
// and of chroma the mean difference and the share of samples off by more
// than one.
struct Distance {
  int lumaMax = 0;
  double chromaMean = 0;
  double chromaBeyondOne = 0;
};

// Frames that both lists have are measured, so callers first check that the counts agree. Planes
// are walked by the sizes in `a`, so the same frame in `b` must have planes at least as large.
Distance distance(const std::vector<PlaneData>& a, const std::vector<PlaneData>& b) {
  Distance d;
  long long chroma = 0, sum = 0, beyond = 0;
  for (size_t f = 0; f < std::min(a.size(), b.size()); ++f) {
    for (size_t i = 0; i < a[f].y.size(); ++i) {
      d.lumaMax = std::max(d.lumaMax, std::abs(a[f].y[i] - b[f].y[i]));
    }
    // U and V add to the same totals, which makes the chroma figures one measure over both planes.
    for (const auto& [p, q] : {std::pair(&a[f].u, &b[f].u), std::pair(&a[f].v, &b[f].v)}) {
      for (size_t i = 0; i < p->size(); ++i) {
        const int diff = std::abs((*p)[i] - (*q)[i]);
        sum += diff;
        // The comparison adds 1 or 0: differences of 0, 1 and 3 give a sum of 4 and a count of 1,
        // so a mean of 1.33 and a share of 0.33.
        beyond += diff > 1;
        ++chroma;
      }
    }
  }
  // Without chroma samples both figures stay 0 instead of dividing by zero. The cast comes before
  // the division, which would otherwise drop the fraction.
  d.chromaMean = chroma ? double(sum) / chroma : 0;
  d.chromaBeyondOne = chroma ? double(beyond) / chroma : 0;
  return d;
}

// ffmpeg's 4:2:0 frames of `path`, converted by `args`.
std::vector<PlaneData> ffmpegFrames(const std::string& path, const std::string& args, int width,
                                    int height, const ScratchDir& scratch) {
  const std::string raw = scratch.path("reference.yuv");
  // An EXPECT, since gtest's ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(runFfmpeg("-i " + shellQuote(path) + " " + args + " -f rawvideo " + shellQuote(raw),
                        scratch));
  // Raw video carries no header, so the frames can be told apart only by `width` and `height`;
  // these have to be the sizes ffmpeg wrote.
  return testing::splitFrames(readFile(raw), width, height);
}

constexpr const char* kToLimited = "-pix_fmt yuv420p";
constexpr const char* kToFull = "-pix_fmt yuvj420p";
// What RGB becomes here, full-range BT.601, in ffmpeg's words.
constexpr const char* kRgbToFull =
    "-vf scale=out_color_matrix=bt601:out_range=full -pix_fmt yuv420p";

struct Made {
  const char* file;
  const char* make;  // ffmpeg's arguments after the input
  const char* reference;
  const char* from;  // the description of the source
  bool fullRange;
  const char* siting;
  // Bounds against ffmpeg, which filters chroma with a wider kernel, rounds
  // RGB's matrix its own way and dithers or truncates deep samples.
  int lumaMax;
  double chromaMean;
  // A share from 0 to 1: 0.07 allows seven chroma samples in a hundred to be off by two or more.
  double chromaBeyondOne;
};

class FormatConversion : public ::testing::Test {
 protected:
  // Checks what the clip says of its source, then its frames. The ASSERTs return from here only,
  // so a caller's loop goes on with its next case.
  void checkAgainstFfmpeg(const std::string& path, const Made& c) {
    // `clip` holds the reference that keeps the object alive; `source` is a plain pointer to the
    // same object, kept for description() and valid as long as `clip` is.
    auto* source = new DecoderClip(path, &env);
    const PClip clip = source;
    const VideoInfo& vi = clip->GetVideoInfo();
    ASSERT_TRUE(vi.Is(VideoInfo::CS_I420));
    EXPECT_EQ(source->description().convertedFrom, c.from);
    EXPECT_EQ(source->description().fullRange, c.fullRange);
    EXPECT_STREQ(source->description().chromaSiting, c.siting);
    const std::vector<PlaneData> mine = testing::pullAll(clip, &env);
    const std::vector<PlaneData> theirs =
        ffmpegFrames(path, c.reference, vi.width, vi.height, scratch);
    ASSERT_EQ(mine.size(), theirs.size());
    const Distance d = distance(mine, theirs);
    EXPECT_LE(d.lumaMax, c.lumaMax);
    EXPECT_LE(d.chromaMean, c.chromaMean);
    EXPECT_LE(d.chromaBeyondOne, c.chromaBeyondOne);
  }

  ScratchDir scratch;
  host::HostEnvironment env;
};

// Each row is encoded from the same test pattern, opened as a clip and compared with ffmpeg's
// conversion of that same encoded file. What a lossy codec such as prores takes away is therefore
// missing on both sides and does not count.
TEST_F(FormatConversion, AgreesWithFfmpegWithinItsFiltersAndRounding) {
  // The size is odd both ways, so the 4:2:0 chroma planes round up to 161 by 120 and their last
  // column and row have fewer source samples to draw on.
  const std::string pattern = "-f lavfi -i testsrc2=size=321x239:rate=25 ";
  // The last three numbers of a row are its bounds. nv12 has 0 for each, since its chroma is 4:2:0
  // already and merely interleaved; 4:4:4 gets more room than 4:2:2, as its chroma is reduced
  // across as well as down.
  const Made cases[] = {
      {"422p10.mkv", "-frames:v 3 -pix_fmt yuv422p10le -c:v ffv1", kToLimited,
       "yuv422p10le (4:2:2, 10-bit, limited range)", false, "420mpeg2", 1, 0.4, 0.07},
      {"prores.mov", "-frames:v 3 -pix_fmt yuv422p10le -c:v prores_ks", kToLimited,
       "yuv422p10le (4:2:2, 10-bit, limited range)", false, "420mpeg2", 1, 0.4, 0.07},
      {"h264-422p10.mkv", "-frames:v 3 -pix_fmt yuv422p10le -c:v libx264", kToLimited,
       "yuv422p10le (4:2:2, 10-bit, limited range)", false, "420mpeg2", 1, 0.4, 0.07},
      {"420p10.mkv", "-frames:v 3 -pix_fmt yuv420p10le -c:v ffv1", kToLimited,
       "yuv420p10le (4:2:0, 10-bit, limited range)", false, "420jpeg", 1, 0.5, 0.01},
      {"444p16.mkv", "-frames:v 2 -pix_fmt yuv444p16le -c:v ffv1", kToLimited,
       "yuv444p16le (4:4:4, 16-bit, limited range)", false, "420jpeg", 1, 0.7, 0.14},
      {"422.jpg", "-frames:v 1 -pix_fmt yuvj422p", kToFull, "yuvj422p (4:2:2, 8-bit, full range)",
       true, "420jpeg", 0, 0.3, 0.07},
      {"444.jpg", "-frames:v 1 -pix_fmt yuvj444p", kToFull, "yuvj444p (4:4:4, 8-bit, full range)",
       true, "420jpeg", 0, 0.7, 0.14},
      {"nv12.avi", "-frames:v 2 -pix_fmt nv12 -c:v rawvideo", kToLimited,
       "nv12 (4:2:0, 8-bit, limited range)", false, "420jpeg", 0, 0, 0},
      {"yuva444p.mkv", "-frames:v 2 -pix_fmt yuva444p -c:v ffv1", kToLimited,
       "yuva444p (4:4:4, 8-bit, limited range)", false, "420jpeg", 0, 0.7, 0.14},
      {"gray10.mkv", "-frames:v 2 -pix_fmt gray10le -c:v ffv1", kToFull,
       "gray10le (grey, 10-bit, full range)", true, "420jpeg", 1, 0, 0},
      {"rgb.png", "-frames:v 1 -pix_fmt rgb24", kRgbToFull, "rgb24 (RGB, 8-bit)", true, "420jpeg",
       1, 0.9, 0.14},
      {"rgb48.png", "-frames:v 1 -pix_fmt rgb48be", kRgbToFull, "rgb48be (RGB, 16-bit)", true,
       "420jpeg", 2, 0.9, 0.14},
      {"gbrp10.mkv", "-frames:v 2 -pix_fmt gbrp10le -c:v ffv1", kRgbToFull,
       "gbrp10le (RGB, 10-bit)", true, "420jpeg", 2, 0.9, 0.14},
      {"bgra.mkv", "-frames:v 2 -pix_fmt bgra -c:v ffv1", kRgbToFull, "bgra (RGB, 8-bit)", true,
       "420jpeg", 1, 0.9, 0.14},
  };
  for (const Made& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = scratch.path(c.file);
    ASSERT_TRUE(runFfmpeg(pattern + c.make + " " + shellQuote(path), scratch));
    checkAgainstFfmpeg(path, c);
  }
}

// Real stills, where they are kept: full-range 4:2:2 and 4:4:4 JPEG.
TEST_F(FormatConversion, RealJpegStillsAgreeWithFfmpeg) {
  const std::string folder = VANTRELL_SOURCE_DIR "/../shared/footage/";
  const Made cases[] = {
      {"person-arm-out.jpg", "", kToFull, "yuvj422p (4:2:2, 8-bit, full range)", true, "420jpeg", 0,
       0.4, 0.03},
      {"no-backdrop-team.jpg", "", kToFull, "yuvj444p (4:4:4, 8-bit, full range)", true, "420jpeg",
       0, 0.4, 0.03},
  };
  for (const Made& c : cases) {
    const std::string path = folder + c.file;
    // GTEST_SKIP returns from the test, so the first picture that cannot be read ends it as
    // skipped, not as failed.
    if (::access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << path << " here";
    SCOPED_TRACE(c.file);
    checkAgainstFfmpeg(path, c);
  }
}

// A raw picture stored losslessly by ffmpeg with `encode`.
std::string lossless(const std::vector<uint8_t>& raw, const std::string& rawFormat, int width,
                     int height, const std::string& file, const std::string& encode,
                     const ScratchDir& scratch) {
  const std::string in = scratch.path(file + ".raw"), out = scratch.path(file);
  testing::writeFile(in, raw);
  // The format and size before -i describe the headerless input; a -pix_fmt inside `encode` comes
  // after it and so sets what is stored.
  EXPECT_TRUE(runFfmpeg("-f rawvideo -pix_fmt " + rawFormat + " -s " + std::to_string(width) + "x" +
                            std::to_string(height) + " -i " + shellQuote(in) + " " + encode + " " +
                            shellQuote(out),
                        scratch));
  return out;
}

// Odd sizes, so that the last column and row of 4:2:0 samples stand for
// fewer samples.
constexpr int kWidth = 35, kHeight = 23;

// The source is built backwards: random 4:2:0 chroma is repeated over the samples it stands for,
// so an average over each area gives back the very value and the reduction has one right answer.
TEST_F(FormatConversion, ChromaConstantOverEachSampleAreaIsKeptExactly) {
  std::mt19937 random(7);
  // Halves are rounded up: 35 by 23 luma samples give 18 by 12 chroma samples.
  const int cw = (kWidth + 1) / 2, ch = (kHeight + 1) / 2;
  PlaneData expected;
  expected.y.resize(kWidth * kHeight);
  expected.u.resize(cw * ch);
  expected.v.resize(cw * ch);
  for (auto& s : expected.y) s = static_cast<uint8_t>(random() % 256);
  for (auto& s : expected.u) s = static_cast<uint8_t>(random() % 256);
  for (auto& s : expected.v) s = static_cast<uint8_t>(random() % 256);
  struct Case {
    const char* file;
    const char* format;
    const char* encode;
    int shift;   // of the samples: 12-bit holds the 8-bit value times 16
    bool woven;  // interlaced: each 4:2:0 chroma row is of one field's rows
  };
  // Full range is said by the file, the samples kept as they are.
  const Case cases[] = {{"444.mkv", "yuv444p", "-c:v ffv1", 0, false},
                        {"j444.mkv", "yuv444p", "-c:v ffv1 -color_range pc", 0, false},
                        {"444p12.mkv", "yuv444p12le", "-c:v ffv1", 4, false},
                        {"j422.mkv", "yuv422p", "-c:v ffv1 -color_range pc", 0, false},
                        {"440.mkv", "yuv440p", "-c:v ffv1", 0, false},
                        {"woven422.mkv", "yuv422p", "-c:v ffv1 -field_order tt", 0, true},
                        {"woven444p10.mkv", "yuv444p10le", "-c:v ffv1 -field_order bb", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const bool words = c.shift > 0;
    // The format's name says which way its chroma is already halved. Of 35 by 23, 4:2:2 stores 18
    // by 23, 4:4:0 stores 35 by 12 and 4:4:4 the full size.
    const bool across = std::string(c.format).find("422") == std::string::npos;
    const bool down = std::string(c.format).find("440") == std::string::npos;
    const int pw = across ? kWidth : cw;
    const int ph = down ? kHeight : ch;
    std::vector<uint8_t> raw;
    // Deeper samples are two bytes, low byte first, as the "le" formats want: 200 shifted by 4 is
    // 3200, or 0x0C80, and goes out as 0x80, 0x0C.
    const auto put = [&](int v) {
      v <<= c.shift;
      raw.push_back(static_cast<uint8_t>(v & 255));
      if (words) raw.push_back(static_cast<uint8_t>(v >> 8));
    };
    for (uint8_t s : expected.y) put(s);
    for (const auto* plane : {&expected.u, &expected.v}) {
      for (int y = 0; y < ph; ++y) {
        // Gives the 4:2:0 row a source row belongs to. Woven rows pair up within a field: source
        // rows 0 to 7 take chroma rows 0, 1, 0, 1, 2, 3, 2, 3, where progressive ones take 0, 0,
        // 1, 1, 2, 2, 3, 3.
        const int from = !down ? y : c.woven ? y / 4 * 2 + y % 2 : y / 2;
        for (int x = 0; x < pw; ++x) put((*plane)[from * cw + (across ? x / 2 : x)]);
      }
    }
    const std::string path = lossless(raw, c.format, kWidth, kHeight, c.file, c.encode, scratch);
    auto* source = new DecoderClip(path, &env);
    const PClip clip = source;
    EXPECT_EQ(source->description().fullRange,
              std::string(c.encode).find(" pc") != std::string::npos);
    const std::vector<PlaneData> frames = testing::pullAll(clip, &env);
    ASSERT_EQ(frames.size(), 1u);
    expectSame(frames[0], expected);
  }
}

int roundHalfUp(double v) {
  return static_cast<int>(std::floor(v + 0.5));
}

// RGB becomes the YUV that the key functions' RGB forms compute from the
// same colour, exactly where a colour is not within a hair of a half.
TEST_F(FormatConversion, RgbBecomesFullRangeBt601Exactly) {
  std::mt19937 random(11);
  const int cw = (kWidth + 1) / 2, ch = (kHeight + 1) / 2;
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  PlaneData expected;
  expected.y.resize(kWidth * kHeight);
  expected.u.resize(cw * ch);
  expected.v.resize(cw * ch);
  // True within 0.01 of a half: 100.505 counts, 100.52 does not. That close, a tiny difference in
  // arithmetic could round the other way.
  const auto near = [](double v) { return std::abs(v - std::floor(v) - 0.5) < 0.01; };
  // One colour fills each 2 by 2 block, so the chroma of the block is that of the colour, however
  // it is averaged.
  for (int by = 0; by < ch; ++by) {
    for (int bx = 0; bx < cw; ++bx) {
      int r, g, b;
      double y, u, v;
      // Draws again until the rounding is beyond doubt and both chroma values fit a byte. Pure
      // blue gives y = 29.07 and u = 128 + 225.93 / 1.772 = 255.5, so it is drawn again; the
      // lowest possible value, 0.5 for full yellow, is turned away by near().
      do {
        r = static_cast<int>(random() % 256);
        g = static_cast<int>(random() % 256);
        b = static_cast<int>(random() % 256);
        y = 0.299 * r + 0.587 * g + 0.114 * b;
        u = 128 + (b - y) / 1.772;
        v = 128 + (r - y) / 1.402;
      } while (near(y) || near(u) || near(v) || u > 255 || v > 255);
      expected.u[by * cw + bx] = static_cast<uint8_t>(roundHalfUp(u));
      expected.v[by * cw + bx] = static_cast<uint8_t>(roundHalfUp(v));
      // The limits cut the blocks at the right and bottom edges: block row 11 covers picture row
      // 22 alone. Without them the writes would run past the picture.
      for (int y2 = 2 * by; y2 < std::min(2 * by + 2, kHeight); ++y2) {
        for (int x2 = 2 * bx; x2 < std::min(2 * bx + 2, kWidth); ++x2) {
          uint8_t* p = &rgb[(y2 * kWidth + x2) * 3];
          p[0] = static_cast<uint8_t>(r);
          p[1] = static_cast<uint8_t>(g);
          p[2] = static_cast<uint8_t>(b);
          expected.y[y2 * kWidth + x2] = static_cast<uint8_t>(roundHalfUp(y));
        }
      }
    }
  }
  // The same picture in three layouts: packed, in separate planes, and with a fourth byte in each
  // pixel. They are stored without loss, so one set of expected values holds for the three.
  const std::pair<const char*, const char*> stored[] = {{"rgb24.nut", "-c:v rawvideo"},
                                                        {"gbrp.nut", "-pix_fmt gbrp -c:v rawvideo"},
                                                        {"bgr0.mkv", "-pix_fmt bgr0 -c:v ffv1"}};
  for (const auto& [file, encode] : stored) {
    SCOPED_TRACE(file);
    const std::string path = lossless(rgb, "rgb24", kWidth, kHeight, file, encode, scratch);
    auto* source = new DecoderClip(path, &env);
    const PClip clip = source;
    EXPECT_TRUE(source->description().fullRange);
    ASSERT_NE(source->description().matrix, nullptr);
    EXPECT_STREQ(source->description().matrix, "smpte170m");
    const std::vector<PlaneData> frames = testing::pullAll(clip, &env);
    ASSERT_EQ(frames.size(), 1u);
    expectSame(frames[0], expected);
  }
}

// 8-bit planar 4:2:0 is not converted: it comes as ffmpeg decodes it.
TEST_F(FormatConversion, Planar420IsTakenAsItIs) {
  // mjpeg loses detail, but both sides decode the same file, so its loss does not show.
  const std::pair<const char*, const char*> cases[] = {
      {"420.mkv", "-pix_fmt yuv420p -c:v ffv1"}, {"j420.avi", "-pix_fmt yuvj420p -c:v mjpeg"}};
  for (const auto& [file, encode] : cases) {
    SCOPED_TRACE(file);
    const std::string path = scratch.path(file);
    ASSERT_TRUE(runFfmpeg("-f lavfi -i testsrc2=size=34x18:rate=25 -frames:v 3 " +
                              std::string(encode) + " " + shellQuote(path),
                          scratch));
    auto* source = new DecoderClip(path, &env);
    const PClip clip = source;
    EXPECT_EQ(source->description().convertedFrom, "");
    const std::vector<PlaneData> mine = testing::pullAll(clip, &env);
    // No format is asked for, so ffmpeg writes the pixel format it decoded, and the two must agree
    // byte for byte.
    const std::vector<PlaneData> theirs = ffmpegFrames(path, "", 34, 18, scratch);
    ASSERT_EQ(mine.size(), theirs.size());
    for (size_t n = 0; n < mine.size(); ++n) expectSame(mine[n], theirs[n]);
  }
}

// Frames reached by seeking come as frames read in order do.
TEST_F(FormatConversion, SeeksGiveTheFramesOfAnInOrderRead) {
  const std::string path = scratch.path("seek.mkv");
  // Key frames come at most six frames apart, with up to two B-frames in a row, so a seek can land
  // on a frame that needs others decoded before it, and decoding order can differ from display
  // order.
  ASSERT_TRUE(runFfmpeg(
      "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 24 -pix_fmt yuv422p10le -c:v libx264 "
      "-g 6 -bf 2 " +
          shellQuote(path),
      scratch));
  const PClip inOrder = new DecoderClip(path, &env);
  const std::vector<PlaneData> frames = testing::pullAll(inOrder, &env);
  ASSERT_EQ(frames.size(), 24u);
  // A second clip, so that nothing kept from the in-order read can stand in for a seek.
  const PClip seeking = new DecoderClip(path, &env);
  std::vector<int> order(24);
  for (int i = 0; i < 24; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (int n : order) {
    SCOPED_TRACE(n);
    expectSame(host::readPlanes(seeking->GetFrame(n, &env), seeking->GetVideoInfo()),
               frames[static_cast<size_t>(n)]);
  }
}

}  // namespace
}  // namespace vantrell::media
