// The program on inputs converted to 8-bit 4:2:0 as they are read.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tool_test_support.h"

namespace vantrell::media {
namespace {

using testing::readFile;
using testing::runFfmpeg;
using testing::ScratchDir;
using testing::shellQuote;

// The program on converted inputs: every feature runs, the conversion is
// said once on standard error, the output's header and --info say what the
// frames are.
TEST(ConvertedInput, EveryFeatureRunsAndSaysTheConversionOnce) {
  ScratchDir scratch;
  // The trailing space matters, as each file's own options are appended straight after it. The
  // rate of 10 comes back as F10:1 in the headers expected of the clips; a JPEG or PNG stores no
  // rate, so those are expected at FFmpeg's default of 25 for images.
  const std::string pattern = "-f lavfi -i testsrc2=size=64x48:rate=10 ";
  // File name and encoding options. FFmpeg writes 10-bit YUV4MPEG2 only when `-strict -1` allows
  // it.
  const std::pair<const char*, const char*> made[] = {
      {"prores.mov", "-frames:v 3 -pix_fmt yuv422p10le -c:v prores_ks"},
      {"still.jpg", "-frames:v 1 -pix_fmt yuvj422p"},
      {"rgb.png", "-frames:v 1 -pix_fmt rgb24"},
      {"rgba.mkv", "-frames:v 3 -pix_fmt bgra -c:v ffv1"},
      {"nv12.avi", "-frames:v 3 -pix_fmt nv12 -c:v rawvideo"},
      {"gray.mkv", "-frames:v 3 -pix_fmt gray -c:v ffv1"},
      {"422.y4m", "-frames:v 3 -pix_fmt yuv422p"},
      {"420p10.y4m", "-frames:v 3 -pix_fmt yuv420p10le -strict -1"},
  };
  // YUV4MPEG2 other than 8-bit 4:2:0 goes through FFmpeg's reader, as raw
  // headers name it.
  testing::writeFile(scratch.path("444.y4m"), "YUV4MPEG2 W32 H16 F25:1 Ip A1:1 C444\nFRAME\n" +
                                                  std::string(32 * 16 * 3, 'x'));
  // A single plane of 32 * 16 = 512 bytes, where the 4:4:4 frame above has three.
  testing::writeFile(scratch.path("mono.y4m"),
                     "YUV4MPEG2 W32 H16 F25:1 Ip A1:1 Cmono\nFRAME\n" + std::string(32 * 16, 'x'));
  for (const auto& [file, make] : made) {
    ASSERT_TRUE(runFfmpeg(pattern + make + " " + shellQuote(scratch.path(file)), scratch));
  }
  // The whole line, newline included, since it is compared with the first line of standard error.
  // A YUV source keeps its range, so only the source's is named; the RGB messages below also name
  // the range and matrix chosen for the result.
  const std::string prores =
      "vantrell: converting yuv422p10le (4:2:2, 10-bit, limited range) to 8-bit 4:2:0 as it is "
      "read\n";
  const std::string rgb =
      "vantrell: converting rgb24 (RGB, 8-bit) to 8-bit 4:2:0 (full range, BT.601) as it is "
      "read\n";
  const std::string rgba =
      "vantrell: converting bgra (RGB, 8-bit) to 8-bit 4:2:0 (full range, BT.601) as it is "
      "read\n";
  const std::string snap = "Osmerin(81, 90, 240, 20, 10)";
  struct Case {
    // The name runs from the '@' to the end of the argument, so an argument can hold one file, and
    // only as its last part.
    std::vector<std::string> args;  // "@name" is a file in the scratch folder
    // Empty for no input, else '|' and a bare file name, which gets the scratch folder's path
    // before the run.
    std::string stdinPath;
    std::string err;
    // Without its newline. Null skips the check, as it must for a case that does not write
    // out.y4m.
    const char* header;  // of -o, when there is one
  };
  // Chroma siting and range are separate in the headers: the 4:4:4 clip comes out as C420jpeg but,
  // being limited range, without the XCOLORRANGE=FULL that the JPEG and PNG get.
  const Case cases[] = {
      {{"-i", "@prores.mov", "-o", "@out.y4m", snap},
       "",
       prores,
       "YUV4MPEG2 W64 H48 F10:1 Ip A1:1 C420mpeg2"},
      {{"-i", "@still.jpg", "-o", "@out.y4m", snap},
       "",
       "vantrell: converting yuvj422p (4:2:2, 8-bit, full range) to 8-bit 4:2:0 as it is read\n",
       "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL"},
      {{"-i", "@rgb.png", "-o", "@out.y4m", snap},
       "",
       rgb,
       "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL"},
      {{"-i", "@rgba.mkv", "-o", "@out.y4m", "RGBOsmerin($FF0000, 5, 5)"}, "", rgba, nullptr},
      {{"-i", "@rgba.mkv", "Vantrell(1, 2, 3, 4, 5)"}, "", rgba, nullptr},
      {{"-i", "@rgb.png", "--png", "0:@out.png", snap}, "", rgb, nullptr},
      {{"-i", "-", "-o", "@out.y4m", snap}, "|rgba.mkv", rgba, nullptr},
      {{"-i", "@nv12.avi", "-o", "@out.y4m", snap},
       "",
       "vantrell: converting nv12 (4:2:0, 8-bit, limited range) to 8-bit 4:2:0 as it is read\n",
       nullptr},
      {{"-i", "@422.y4m", "-o", "@out.y4m", snap},
       "",
       "vantrell: converting yuv422p (4:2:2, 8-bit, limited range) to 8-bit 4:2:0 as it is read\n",
       "YUV4MPEG2 W64 H48 F10:1 Ip A1:1 C420mpeg2"},
      {{"-i", "-", snap},
       "|420p10.y4m",
       "vantrell: converting yuv420p10le (4:2:0, 10-bit, limited range) to 8-bit 4:2:0 as it is "
       "read\n",
       nullptr},
      {{"-i", "@444.y4m", "-o", "@out.y4m", snap},
       "",
       "vantrell: converting yuv444p (4:4:4, 8-bit, limited range) to 8-bit 4:2:0 as it is read\n",
       "YUV4MPEG2 W32 H16 F25:1 Ip A1:1 C420jpeg"},
      {{"-i", "@mono.y4m", snap},
       "",
       "vantrell: converting gray (grey, 8-bit, limited range) to 8-bit 4:2:0 as it is read\n",
       nullptr},
      {{"-i", "@gray.mkv", "--pick", "0,0,8,8"},
       "",
       "vantrell: converting gray (grey, 8-bit, full range) to 8-bit 4:2:0 as it is read\n",
       nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    // Taken by copy, because the '@' is replaced in place.
    for (std::string a : c.args) {
      // Searched for anywhere, not just at the front: "0:@out.png" keeps its "0:" and becomes "0:"
      // followed by the full path.
      const size_t at = a.find('@');
      if (at != std::string::npos) a = a.substr(0, at) + scratch.path(a.substr(at + 1));
      args.push_back(a);
    }
    // Every case has at least three arguments, so both indexes exist.
    SCOPED_TRACE(args[1] + " " + args[2]);
    const std::string out = scratch.path("out.y4m");
    // The cases share one output name; without this, a run that wrote nothing could pass on the
    // header of an earlier one.
    std::remove(out.c_str());
    const testing::RunResult r = testing::runVantrell(
        args, scratch, "/dev/null",
        c.stdinPath.empty() ? "/dev/null" : "|" + scratch.path(c.stdinPath.substr(1)));
    EXPECT_EQ(r.status, 0) << r.err;
    // With no newline at all, npos + 1 wraps to 0 and the substring is empty, which fails against
    // the expected message.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
    // Starting at 1 steps over the message at the very start, so any match is a repeat.
    EXPECT_EQ(r.err.find(c.err, 1), std::string::npos) << r.err;
    if (c.header) {
      const std::string text = testing::readText(out);
      EXPECT_EQ(text.substr(0, text.find('\n')), c.header);
    }
  }
  const std::string info =
      testing::vantrellOutput({"-i", scratch.path("prores.mov"), "--info"}, scratch);
  // The leading newline ties the match to the start of a line, and the single string requires the
  // two lines to be adjacent and in this order.
  EXPECT_NE(info.find("\nPixel type: I420\nSource pixel format: yuv422p10le (4:2:2, 10-bit, "
                      "limited range), converted as it is read\n"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("\nColour range: limited (16-235)\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nChroma siting: 420mpeg2 (left)\n"), std::string::npos) << info;
  const std::string rgbInfo =
      testing::vantrellOutput({"-i", scratch.path("rgb.png"), "--info"}, scratch);
  EXPECT_NE(rgbInfo.find("\nSource pixel format: rgb24 (RGB, 8-bit), converted as it is read\n"),
            std::string::npos)
      << rgbInfo;
  // smpte170m is FFmpeg's name for the BT.601 matrix that the conversion message announces.
  EXPECT_NE(rgbInfo.find("\nColour range: full (0-255)\nMatrix: smpte170m\n"), std::string::npos)
      << rgbInfo;
}

// The frames of a converted clip are the same bytes whatever the threads.
TEST(ConvertedInput, FramesAreTheSameWhateverTheThreads) {
  ScratchDir scratch;
  const std::string clip = scratch.path("422p10.mkv");
  // With a key frame at least every 8 frames, the 30 frames span four or more groups of pictures.
  ASSERT_TRUE(runFfmpeg(
      "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 30 -pix_fmt yuv422p10le -c:v libx264 "
      "-g 8 " +
          shellQuote(clip),
      scratch));
  std::vector<uint8_t> first;
  // The single-threaded run comes first and becomes the reference for the other two.
  for (const char* threads : {"1", "3", "8"}) {
    SCOPED_TRACE(threads);
    const std::string out = scratch.path(std::string("out-") + threads + ".y4m");
    const testing::RunResult r = testing::runVantrell(
        {"-i", clip, "--threads", threads, "-o", out, "Osmerin(81, 90, 240, 20, 10)"}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> bytes = readFile(out);
    // This also keeps `first` from staying empty, which would let a later run become the
    // reference.
    ASSERT_FALSE(bytes.empty());
    if (first.empty()) first = bytes;
    // Compared as one boolean, so a failure does not print the contents of the files. The first
    // round compares the bytes with their own copy.
    EXPECT_TRUE(bytes == first);
  }
}

}  // namespace
}  // namespace vantrell::media
