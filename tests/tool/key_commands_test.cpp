// --pick, --suggest-key and --sheet run as users run them, on green- and
// blue-screen clips made by ffmpeg with shapes at known places.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace vantrell {
namespace {

using testing::readPng;
using testing::runFfmpeg;
using testing::runShell;
using testing::runVantrell;
using testing::ScratchDir;
using testing::shellQuote;
using testing::vantrellOutput;

struct Box {
  int x, y, w, h;
  const char* colour;
};

// The subject's colours: skin, red, blue, yellow, grey, and a dark olive
// green that a green key must leave alone.
const std::vector<Box> kShapes = {
    {240, 100, 160, 200, "0x2040C0"},  // blue
    {260, 40, 120, 60, "0xE0AC69"},    // skin
    {60, 220, 100, 100, "0xD02020"},   // red
    {460, 220, 80, 80, "0xE8D020"},    // yellow
    {460, 60, 100, 80, "0x808080"},    // grey
    {100, 80, 80, 100, "0x556B2F"},    // dark olive
    {560, 280, 40, 40, "0xF0E0D0"},    // pale skin
};

struct Scene {
  const char* name;
  const char* backdrop;
  int width, height;
  const char* filters;  // light falloff and camera noise
  const char* encoding;
  std::vector<Box> boxes;
  std::string pick;  // a backdrop rectangle
};

// Band left out around every shape's edge, where pixels blend.
constexpr int kEdgeBand = 4;

std::vector<Box> scaled(const std::vector<Box>& boxes, int factor) {
  std::vector<Box> out;
  for (Box b : boxes)
    out.push_back({b.x * factor, b.y * factor, b.w * factor, b.h * factor, b.colour});
  return out;
}

// On a blue screen the subject wears a blue of its own, as it would in a studio.
std::vector<Box> forBlueScreen(std::vector<Box> boxes) {
  boxes[0].colour = "0x87CEEB";
  return boxes;
}

const std::vector<Scene>& scenes() {
  static const std::vector<Scene> all = {
      {"green.y4m", "0x00B140", 640, 360, "vignette=angle=PI/8,noise=alls=6:allf=t", "", kShapes,
       "0,186,236,30"},
      {"blue.y4m", "0x0047BB", 640, 360, "vignette=angle=PI/8,noise=alls=6:allf=t", "",
       forBlueScreen(kShapes), "0,0,236,60"},
      // One encoder thread: x264's output depends on its thread count, and the
      // clip must be the same on every machine.
      {"green-dim.mp4", "0x1E8C3C", 1280, 720, "vignette=angle=PI/5,noise=alls=8:allf=t",
       "-c:v libx264 -crf 18 -threads 1", scaled(kShapes, 2), "820,300,460,140"},
      // Measured by the search on a grid of one chroma sample in three.
      {"green-1080.y4m", "0x00B140", 1920, 1080, "vignette=angle=PI/8,noise=alls=6:allf=t", "",
       scaled(kShapes, 3), "0,558,708,90"},
  };
  return all;
}

class KeyFinding : public ::testing::Test {
 protected:
  std::string make(const Scene& s) {
    std::string filters;
    for (const Box& b : s.boxes) {
      filters += "drawbox=x=" + std::to_string(b.x) + ":y=" + std::to_string(b.y) +
                 ":w=" + std::to_string(b.w) + ":h=" + std::to_string(b.h) + ":c=" + b.colour +
                 ":t=fill,";
    }
    filters += s.filters;
    const std::string path = scratch.path(s.name);
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    EXPECT_TRUE(runFfmpeg(
        "-f lavfi -i " + shellQuote("color=c=" + std::string(s.backdrop) + ":s=" + size + ":r=10") +
            " -frames:v 2 -vf " + shellQuote(filters) + " -pix_fmt yuv420p " + s.encoding + " " +
            shellQuote(path),
        scratch))
        << s.name;
    return path;
  }

  static std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
  }

  // The mask of frame 0 under `call`, made by the program.
  std::vector<uint8_t> mask(const std::string& input, const Scene& s, const std::string& call) {
    const std::string out = scratch.path("mask.y4m");
    const testing::RunResult r = runVantrell({"-i", input, "-o", out, "--end", "0", call}, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<host::PlaneData> frames =
        testing::decodeWithFfmpeg(out, s.width, s.height, scratch);
    return frames.empty() ? std::vector<uint8_t>() : frames[0].y;
  }

  ScratchDir scratch;
};

struct Quality {
  double coverage;  // of backdrop pixels away from the shapes' edges
  double falseKey;  // of shape pixels away from their edges
};

Quality measure(const std::vector<uint8_t>& mask, const Scene& s) {
  long long backdrop = 0, backdropKeyed = 0, subject = 0, subjectKeyed = 0;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      bool inside = false, nearEdge = false;
      for (const Box& b : s.boxes) {
        const bool in = x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h;
        const bool core = x >= b.x + kEdgeBand && x < b.x + b.w - kEdgeBand &&
                          y >= b.y + kEdgeBand && y < b.y + b.h - kEdgeBand;
        const bool near = x >= b.x - kEdgeBand && x < b.x + b.w + kEdgeBand &&
                          y >= b.y - kEdgeBand && y < b.y + b.h + kEdgeBand;
        inside = inside || in;
        nearEdge = nearEdge || (near && !core);
      }
      if (nearEdge) continue;
      const bool keyed = mask[static_cast<size_t>(y) * s.width + x] == 255;
      if (inside) {
        ++subject;
        subjectKeyed += keyed;
      } else {
        ++backdrop;
        backdropKeyed += keyed;
      }
    }
  }
  return Quality{double(backdropKeyed) / backdrop, double(subjectKeyed) / subject};
}

TEST_F(KeyFinding, SuggestedAndPickedCallsKeyTheBackdropAndSpareTheSubject) {
  for (const Scene& s : scenes()) {
    SCOPED_TRACE(s.name);
    const std::string input = make(s);
    const std::string suggested = vantrellOutput({"-i", input, "--suggest-key"}, scratch);
    const std::string picked = vantrellOutput({"-i", input, "--pick", s.pick}, scratch);
    const std::pair<std::string, std::string> runs[] = {{"--suggest-key", suggested},
                                                        {"--pick " + s.pick, picked}};
    for (const auto& [how, text] : runs) {
      const std::string call = lastLine(text);
      ASSERT_EQ(call.rfind("Vantrell(", 0), 0u) << text;
      const std::vector<uint8_t> m = mask(input, s, call);
      ASSERT_EQ(m.size(), static_cast<size_t>(s.width) * s.height);
      const Quality q = measure(m, s);
      std::printf("%s %s: %s keys %.2f%% of the backdrop, %.3f%% of the subject\n", s.name,
                  how.c_str(), call.c_str(), 100 * q.coverage, 100 * q.falseKey);
      EXPECT_GE(q.coverage, 0.97) << text;
      EXPECT_LE(q.falseKey, 0.01) << text;
    }
  }
}

TEST_F(KeyFinding, NaturalScenesHaveNoDominantBackdrop) {
  for (const char* source : {"testsrc2", "mandelbrot", "smptebars"}) {
    SCOPED_TRACE(source);
    const std::string input = scratch.path(std::string(source) + ".y4m");
    ASSERT_TRUE(runFfmpeg("-f lavfi -i " + std::string(source) +
                              "=size=640x360:rate=10 -frames:v 1 -pix_fmt yuv420p " +
                              shellQuote(input),
                          scratch));
    const std::string out = scratch.path("out.txt");
    const testing::RunResult r = runVantrell({"-i", input, "--suggest-key"}, scratch, out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vantrell: no dominant backdrop colour in frame 0; pick a backdrop "
              "rectangle with --pick X,Y,W,H\n");
    EXPECT_TRUE(testing::readFile(out).empty());
  }
}

// The built-in sample, through the shell as the usage text shows it.
TEST_F(KeyFinding, TheLastLineKeysTheClip) {
  const std::string program = shellQuote(VANTRELL_PROGRAM);
  const std::string mask = scratch.path("mask.y4m");
  for (const char* how : {"--pick 400,0,240,120", "--suggest-key", "--suggest-key --frame 40"}) {
    SCOPED_TRACE(how);
    const testing::RunResult r = runShell(program + " -o " + shellQuote(mask) + " --end 0 \"$(" +
                                              program + " " + how + " | tail -n 1)\"",
                                          scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<host::PlaneData> frames = testing::decodeWithFfmpeg(mask, 640, 360, scratch);
    ASSERT_EQ(frames.size(), 1u);
    const long long keyed = std::count(frames[0].y.begin(), frames[0].y.end(), 255);
    EXPECT_GT(keyed, 640 * 360 / 2);
    EXPECT_LT(keyed, 640 * 360 * 95 / 100);
  }
}

TEST_F(KeyFinding, BadInputIsOneLineAndLeavesNoSheet) {
  const std::string palette = scratch.path("palette.png");
  ASSERT_TRUE(runFfmpeg(
      "-f lavfi -i color=c=green:s=32x32 -frames:v 1 -pix_fmt pal8 " + shellQuote(palette),
      scratch));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"--pick", "10,10"}, 2, "--pick needs X,Y,W,H"},
      {{"--pick", "a,b,c,d"}, 2, "--pick needs X,Y,W,H"},
      {{"--pick", "1,2,3,4,5"}, 2, "--pick needs X,Y,W,H"},
      {{"--pick", "-1,0,4,4"}, 2, "--pick needs X,Y,W,H"},
      {{"--pick", "0,0,0,8"}, 2, "has no pixels"},
      {{"--pick", "0,0,8,8", "--suggest-key"}, 2, "exclude each other"},
      {{"--frame", "3"}, 2, "--frame goes with --pick or --suggest-key"},
      {{"--suggest-key", "--frame", "x"}, 2, "--frame needs a whole number"},
      {{"--sheet", "0"}, 2, "--sheet needs N:FILE"},
      {{"--pick", "0,0,8,8", "-o", "out.y4m"}, 2, "do not go with -o"},
      {{"--pick", "600,0,64,64"}, 2, "--pick 600,0,64,64 is not inside the 640x360 frame"},
      {{"--pick", "0,300,8,61"}, 2, "is not inside the 640x360 frame"},
      {{"--suggest-key", "--frame", "100"},
       2,
       "frame 100 is past the end of the clip (100 frames)"},
      {{"--suggest-key", "--end", "100"}, 2, "--end 100 is past the end of the clip (100 frames)"},
      {{"--pick", "0,0,8,8", "--end", "100"},
       2,
       "--end 100 is past the end of the clip (100 frames)"},
      {{"-i", palette, "--suggest-key"},
       1,
       "has pixel format pal8, which cannot be converted to 8-bit planar 4:2:0"},
  };
  const std::string sheet = scratch.path("sheet.png");
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--sheet");
    args.push_back((c.args[0] == "--sheet" ? "" : "0:") + sheet);
    if (c.args[0] == "--sheet") args.resize(c.args.size());
    SCOPED_TRACE(args[0] + " " + args[1]);
    const testing::RunResult r = runVantrell(args, scratch);
    EXPECT_EQ(r.status, c.status);
    testing::expectOneErrorLine(r.err, c.message);
    struct stat st;
    EXPECT_NE(stat(sheet.c_str(), &st), 0);
  }
  const testing::RunResult r =
      runVantrell({"--suggest-key", "--sheet", "0:" + scratch.path("none/sheet.png")}, scratch);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"palette.png"});
}

// The sheet: sixteen masks of the sample, under tolerances from half to twice
// the suggestion's, keying more as either tolerance grows.
TEST_F(KeyFinding, SheetShowsMasksUnderTheToleranceGrid) {
  const std::string sheet = scratch.path("sheet.png");
  const std::string text = vantrellOutput({"--suggest-key", "--sheet", "0:" + sheet}, scratch);
  EXPECT_EQ(lastLine(text).rfind("Vantrell(", 0), 0u);
  png_image image{};
  const std::vector<uint8_t> grey = readPng(sheet, PNG_FORMAT_GRAY, &image);
  ASSERT_FALSE(grey.empty());
  // Four 320x180 tiles a row, each with a label line under it.
  EXPECT_EQ(image.width, 12u + 4 * (320 + 12));
  EXPECT_EQ(image.height, 40u + 4 * (180 + 26 + 12));
  const auto white = [&](int tile) {
    const int left = 12 + tile % 4 * 332, top = 40 + tile / 4 * 218;
    long long n = 0;
    for (int y = top; y < top + 180; ++y) {
      for (int x = left; x < left + 320; ++x)
        n += grey[static_cast<size_t>(y) * image.width + x] > 128;
    }
    return n;
  };
  for (int row = 0; row < 4; ++row) {
    for (int column = 1; column < 4; ++column) {
      EXPECT_GE(white(row * 4 + column), white(row * 4 + column - 1));
    }
  }
  EXPECT_GT(white(15), 320 * 180 / 2);
  EXPECT_LT(white(0), white(15));
  // Label text: light pixels in the band under the first tile.
  long long labelInk = 0;
  for (int y = 40 + 180; y < 40 + 180 + 26; ++y) {
    for (int x = 12; x < 12 + 320; ++x)
      labelInk += grey[static_cast<size_t>(y) * image.width + x] > 128;
  }
  EXPECT_GT(labelInk, 100);
}

// Each --sheet is written, each as a run with it alone writes it: around the
// suggestion of --frame, the script's call, or its own frame's suggestion.
TEST_F(KeyFinding, EverySheetIsWritten) {
  const std::vector<std::vector<std::string>> arounds = {
      {"--suggest-key"}, {"Vantrell(81, 90, 240, 20, 10)"}, {}};
  for (const std::vector<std::string>& around : arounds) {
    SCOPED_TRACE(around.empty() ? "its own frame" : around[0]);
    const std::string first = scratch.path("first.png"), second = scratch.path("second.png"),
                      alone = scratch.path("alone.png");
    std::vector<std::string> both = around, one = around;
    both.insert(both.end(), {"--sheet", "0:" + first, "--sheet", "60:" + second});
    one.insert(one.end(), {"--sheet", "60:" + alone});
    ASSERT_EQ(runVantrell(both, scratch).status, 0);
    ASSERT_EQ(runVantrell(one, scratch).status, 0);
    png_image image{};
    const std::vector<uint8_t> a = readPng(first, PNG_FORMAT_RGB, &image);
    const std::vector<uint8_t> b = readPng(second, PNG_FORMAT_RGB, &image);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(b, readPng(alone, PNG_FORMAT_RGB, &image));
    for (const std::string& path : {first, second, alone}) std::remove(path.c_str());
  }
}

// A frame far taller than wide shrinks by its height, so the sheet stays
// within what cairo can draw.
TEST_F(KeyFinding, SheetOfATallNarrowFrame) {
  const std::string tall = scratch.path("tall.y4m"), sheet = scratch.path("sheet.png");
  ASSERT_TRUE(runFfmpeg(
      "-f lavfi -i color=c=0x00B140:s=64x9000 -frames:v 1 -pix_fmt yuv420p " + shellQuote(tall),
      scratch));
  const testing::RunResult r =
      runVantrell({"-i", tall, "--sheet", "0:" + sheet, "Vantrell(81, 90, 240, 20, 10)"}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  png_image image{};
  ASSERT_FALSE(readPng(sheet, PNG_FORMAT_GRAY, &image).empty());
  // 9000 rows in steps of 19, four tiles a column.
  EXPECT_EQ(image.height, 40u + 4 * (474 + 26 + 12));
}

// Around a snap of the script the tiles are the snapped frame in colour,
// each pixel as the PNG picture of the same call shows it; the labels are
// the mask's under the same key and tolerances.
TEST_F(KeyFinding, SheetAroundASnapShowsTheSnappedFrames) {
  const std::string key = lastLine(vantrellOutput({"--suggest-key"}, scratch));
  ASSERT_EQ(key.rfind("Vantrell(", 0), 0u);
  const std::string numbers = key.substr(std::string("Vantrell").size());
  const std::string mask = scratch.path("mask.png"), snap = scratch.path("snap.png");
  const std::string picture = scratch.path("picture.png");
  vantrellOutput({"--sheet", "0:" + mask, key}, scratch);
  vantrellOutput({"--sheet", "0:" + snap, "Osmerin" + numbers}, scratch);
  ASSERT_EQ(
      runVantrell({"--end", "0", "--png", "0:" + picture, "Osmerin" + numbers}, scratch).status, 0);
  png_image maskImage, snapImage, pictureImage;
  const std::vector<uint8_t> m = readPng(mask, PNG_FORMAT_RGB, &maskImage);
  const std::vector<uint8_t> s = readPng(snap, PNG_FORMAT_RGB, &snapImage);
  const std::vector<uint8_t> p = readPng(picture, PNG_FORMAT_RGB, &pictureImage);
  ASSERT_FALSE(m.empty() || s.empty() || p.empty());
  ASSERT_EQ(snapImage.width, maskImage.width);
  ASSERT_EQ(snapImage.height, maskImage.height);
  ASSERT_EQ(pictureImage.width, 2u * 640);
  const size_t width = snapImage.width;
  // Tile 5 is the call's own tolerances; the sample halves to 320x180.
  const int left = 12 + 1 * 332, top = 40 + 1 * 218;
  long long differing = 0, coloured = 0;
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 320; ++x) {
      const uint8_t* tile = &s[((top + y) * width + left + x) * 3];
      const uint8_t* shown = &p[(static_cast<size_t>(2 * y) * 1280 + 640 + 2 * x) * 3];
      differing += !std::equal(tile, tile + 3, shown);
      coloured += tile[0] != tile[1] || tile[1] != tile[2];
    }
  }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(coloured, 320 * 180 / 2);
  // Same labels: the label bands under every tile are the same pixels.
  for (int row = 0; row < 4; ++row) {
    const size_t from = (40 + row * 218 + 180) * width * 3, to = from + 26 * width * 3;
    EXPECT_TRUE(std::equal(m.begin() + from, m.begin() + to, s.begin() + from)) << row;
  }
  // And the mask sheet's tile stays grey.
  long long maskColoured = 0;
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 320; ++x) {
      const uint8_t* tile = &m[((top + y) * width + left + x) * 3];
      maskColoured += tile[0] != tile[1] || tile[1] != tile[2];
    }
  }
  EXPECT_EQ(maskColoured, 0);
  // Function names are case-blind, as in scripts: the same sheet around the
  // snap written in lower case.
  const std::string lower = scratch.path("lower.png");
  ASSERT_EQ(runVantrell({"--sheet", "0:" + lower, "osmerin" + numbers}, scratch).status, 0);
  png_image lowerImage;
  EXPECT_EQ(readPng(lower, PNG_FORMAT_RGB, &lowerImage), s);
}

}  // namespace
}  // namespace vantrell
