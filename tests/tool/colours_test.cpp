// Colours as the source means them in the program's PNG pictures, contact
// sheet and preview JPEG, on clips that ffmpeg makes and tags.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/host_environment.h"
#include "media/input/ffmpeg/decoder_clip.h"
#include "media/output/rgb_conversion.h"
#include "tool_test_support.h"
#include "tools/vantrell/preview/frame_encoding.h"

namespace vantrell::media {
namespace {

using testing::readPng;
using testing::runFfmpeg;
using testing::runVantrell;
using testing::ScratchDir;

// Clips of RGB (200, 60, 40) and three other flat colours as ffmpeg makes
// them for each tagging; each must show its colours wherever the program
// draws it.
struct TaggedClip {
  const char* name;
  const char* size;
  // This and the range say what the samples really hold, while tags is only what the file claims.
  // Where tags is empty the program has to reach the right matrix from the size.
  const char* encodedWith;  // the matrix ffmpeg converts with
  const char* range;        // "tv" or "pc"
  const char* tags;         // what the file says, if anything
};
// The untagged clips are encoded with the matrix that their size leads to. For sd709.mp4 and
// hd601-full.mp4 the tags contradict that guess, so ignoring the tags would shift their colours.
const TaggedClip kClips[] = {
    {"hd709.mp4", "1280x720", "bt709", "tv", "-colorspace bt709 -color_range tv"},
    {"hd709-full.mp4", "1280x720", "bt709", "pc", "-colorspace bt709 -color_range pc"},
    {"hd-untagged.mp4", "1280x720", "bt709", "tv", ""},
    {"sd-untagged.mp4", "640x360", "bt601", "tv", ""},
    {"sd709.mp4", "640x360", "bt709", "tv", "-colorspace bt709 -color_range tv"},
    {"hd601-full.mp4", "1280x720", "bt601", "pc", "-colorspace smpte170m -color_range pc"},
};

struct Box {
  int x, y;  // its centre
  std::array<int, 3> rgb;
};
// Boxes of 96x96 at (0,0), (96,0), (192,0) and (288,0) on a red frame.
const Box kBoxes[] = {{400, 200, {200, 60, 40}},
                      {48, 48, {0, 177, 64}},
                      {144, 48, {32, 64, 192}},
                      {240, 48, {224, 172, 105}},
                      {336, 48, {200, 60, 40}}};

// Encoding with -qp 0 is lossless in x264 for 8-bit video, so the file holds the samples ffmpeg's
// conversion gave and the tolerances need not cover video compression. The result is false when
// ffmpeg fails.
bool makeClip(const TaggedClip& c, const std::string& path, const ScratchDir& scratch) {
  // Three boxes are drawn. The rest of the frame keeps 0xC83C28, which is (200, 60, 40), and the
  // points (400, 200) and (336, 48) are read from there.
  const std::string boxes =
      "drawbox=x=0:y=0:w=96:h=96:c=0x00B140:t=fill,drawbox=x=96:y=0:w=96:h=96:c=0x2040C0:t=fill,"
      "drawbox=x=192:y=0:w=96:h=96:c=0xE0AC69:t=fill,";
  // RGB from the start, so that ffmpeg's only conversion is the one to YUV.
  return runFfmpeg(std::string("-f lavfi -i color=c=0xC83C28:s=") + c.size +
                       ":r=25,format=rgb24 -frames:v 2 -vf " + boxes +
                       "scale=out_color_matrix=" + c.encodedWith + ":out_range=" + c.range +
                       " -pix_fmt yuv420p " + c.tags + " -c:v libx264 -qp 0 " + path,
                   scratch);
}

std::array<int, 3> pixelAt(const std::vector<uint8_t>& rgb, int width, int x, int y) {
  // The width has to be that of the buffer, not of the clip: a picture with two frames side by
  // side has rows twice as long.
  const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
  return {p[0], p[1], p[2]};
}

void expectNear(const std::array<int, 3>& got, const std::array<int, 3>& want, int tolerance,
                const std::string& where) {
  // Each channel is checked on its own, but the message prints both whole colours.
  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_LE(std::abs(got[ch] - want[ch]), tolerance)
        << where << ": (" << got[0] << ", " << got[1] << ", " << got[2] << ") for (" << want[0]
        << ", " << want[1] << ", " << want[2] << ")";
  }
}

// The clips are encoded once and shared by the tests of this suite, which only read them. Each
// test writes its output to a scratch folder of its own.
class TrueColours : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    for (const TaggedClip& c : kClips) {
      // One failure is enough to clear made_, which is not set again. SetUp then fails each test
      // with the reason before its body runs.
      if (!makeClip(c, scratch_->path(c.name), *scratch_)) made_ = false;
    }
  }
  static void TearDownTestSuite() {
    // Deleting the object removes the folder and the clips in it, so this has to wait until the
    // last test is done.
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made_) << "ffmpeg could not make the clips"; }

  static ScratchDir* scratch_;
  static bool made_;
};
ScratchDir* TrueColours::scratch_ = nullptr;
bool TrueColours::made_ = true;

TEST_F(TrueColours, PicturesAndTheSheetShowTheSourcesColours) {
  ScratchDir out;
  for (const TaggedClip& c : kClips) {
    SCOPED_TRACE(c.name);
    const std::string png = out.path("picture.png"), sheet = out.path("sheet.png");
    // A snap that changes nothing, so that the sheet's tiles are the frame
    // in colour.
    for (const std::string output : {"--png", "--sheet"}) {
      const testing::RunResult r =
          runVantrell({"-i", scratch_->path(c.name), output,
                       "0:" + (output == "--png" ? png : sheet), "Osmerin(16, 128, 128, 1, 1)"},
                      out);
      // Stops the test when a run fails. The output names are the same for each clip, so going on
      // could read the picture left by the clip before.
      ASSERT_EQ(r.status, 0) << r.err;
    }
    png_image image;
    const std::vector<uint8_t> rgb = readPng(png, PNG_FORMAT_RGB, &image);
    ASSERT_FALSE(rgb.empty());
    // The picture shows the source on the left and the result on the right, so the source is half
    // as wide. This is taken now because image is filled again for the sheet below.
    const int sourceWidth = static_cast<int>(image.width) / 2;
    for (const Box& b : kBoxes) {
      expectNear(pixelAt(rgb, image.width, b.x, b.y), b.rgb, 2, "source");
      // The same point in the right half. The snap changes nothing, so the same colour is expected
      // there.
      expectNear(pixelAt(rgb, image.width, sourceWidth + b.x, b.y), b.rgb, 2, "result");
    }
    const std::vector<uint8_t> tiles = readPng(sheet, PNG_FORMAT_RGB, &image);
    ASSERT_FALSE(tiles.empty());
    // The first tile's top left corner, at a reduction of 4 or 2.
    const int step = sourceWidth > 640 ? 4 : 2;
    // The first tile starts at (12, 40) in the sheet, and source positions are divided by the
    // reduction. For a 1280-wide clip the point (400, 200) lands at (112, 90), for a 640-wide one
    // at (212, 140).
    expectNear(pixelAt(tiles, image.width, 12 + 400 / step, 40 + 200 / step), kBoxes[0].rgb, 2,
               "sheet");
    // The first drawn box is only 96 / step pixels wide in the tile, so this point also shows that
    // the tile sits where it is expected.
    expectNear(pixelAt(tiles, image.width, 12 + 48 / step, 40 + 48 / step), kBoxes[1].rgb, 2,
               "sheet");
  }
}

// The preview's JPEG, decoded as a browser decodes it, shows what the PNG
// picture shows.
TEST_F(TrueColours, ThePreviewsJpegShowsThePictureColours) {
  ScratchDir out;
  // Owned, so that a failed assertion's early return does not leak it.
  const std::unique_ptr<void, int (*)(tjhandle)> owner(tjInitDecompress(), tjDestroy);
  const tjhandle decoder = owner.get();
  ASSERT_NE(decoder, nullptr);
  for (const TaggedClip& c : kClips) {
    SCOPED_TRACE(c.name);
    const std::string png = out.path("picture.png");
    ASSERT_EQ(
        runVantrell(
            {"-i", scratch_->path(c.name), "--png", "0:" + png, "Osmerin(16, 128, 128, 1, 1)"}, out)
            .status,
        0);
    png_image image;
    const std::vector<uint8_t> picture = readPng(png, PNG_FORMAT_RGB, &image);
    ASSERT_FALSE(picture.empty());

    host::HostEnvironment env;
    SourceClip* source = openDecoderClip(scratch_->path(c.name), &env);
    const PClip clip = source;
    const VideoInfo& vi = clip->GetVideoInfo();
    const std::vector<unsigned char> jpeg =
        tool::preview::encodeJpeg(clip->GetFrame(0, &env), vi, coloursOf(*source), 90);
    std::vector<uint8_t> shown(size_t(vi.width) * vi.height * 3);
    ASSERT_EQ(tjDecompress2(decoder, jpeg.data(), jpeg.size(), shown.data(), vi.width, 0, vi.height,
                            TJPF_RGB, 0),
              0)
        << tjGetErrorStr2(decoder);
    for (const Box& b : kBoxes) {
      expectNear(pixelAt(shown, vi.width, b.x, b.y), pixelAt(picture, image.width, b.x, b.y), 3,
                 "box at " + std::to_string(b.x));
    }
    // Over the whole frame, edges and all.
    double total = 0;
    for (int y = 0; y < vi.height; ++y) {
      for (int x = 0; x < vi.width * 3; ++x) {
        total += std::abs(shown[size_t(y) * vi.width * 3 + x] -
                          picture[size_t(y) * image.width * 3 + x]);
      }
    }
    EXPECT_LT(total / (double(vi.width) * vi.height * 3), 1.0);
  }
}

}  // namespace
}  // namespace vantrell::media
