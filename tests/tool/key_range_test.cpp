// --suggest-key and --pick over whole clips that ffmpeg makes in the test: a
// figure and a ball moving over a green backdrop lit with a gradient and a
// vignette, with camera noise, in H.264, and the light drifting over the
// clip. A matte made with the same geometry says which pixels are the
// subject's; the calls are judged by the program's own masks of every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace vantrell {
namespace {

using testing::runFfmpeg;
using testing::runVantrell;
using testing::ScratchDir;
using testing::shellQuote;
using testing::vantrellOutput;

constexpr int kWidth = 640, kHeight = 360, kFrames = 48;
constexpr double kSeconds = 2;  // at 24 frames a second
// Band left out around the subject's edges, where pixels blend.
constexpr int kEdgeBand = 4;

struct Box {
  int x, y, w, h;
  const char* colour;
};

// The figure: hair, skin, a yellow collar, a blue body, a dark olive bag and
// a grey arm, each a colour a green key must leave alone.
const std::vector<Box> kFigure = {
    {40, 0, 100, 40, "0x3B2A20"},    {40, 40, 100, 60, "0xE0AC69"},  {20, 100, 140, 20, "0xE8D020"},
    {20, 120, 140, 120, "0x2040C0"}, {160, 150, 40, 40, "0x556B2F"}, {0, 180, 20, 60, "0x808080"},
};

struct Clip {
  double drift;  // the share the light falls by from the first frame to the last
  Box extra{};   // one more patch on the figure, when it has a colour
};

// The figure and ball over a black backdrop (the matte: in white) or over the
// lit green one, moving the same way in both.
std::string filterGraph(const Clip& c, bool matte) {
  const std::string d = std::to_string(kSeconds);
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  const std::string light =
      "(0.85+0.15*X/W)*(1-0.3*(pow(X-W/2,2)+pow(Y-H/2,2))/"
      "(pow(W/2,2)+pow(H/2,2)))*(1-" +
      std::to_string(c.drift) + "*T/" + d + ")";
  std::vector<Box> boxes = kFigure;
  if (c.extra.colour) boxes.push_back(c.extra);
  std::string colours, alpha;
  for (const Box& b : boxes) {
    const std::string at = "drawbox=x=" + std::to_string(b.x) + ":y=" + std::to_string(b.y) +
                           ":w=" + std::to_string(b.w) + ":h=" + std::to_string(b.h) + ":c=";
    colours += "," + at + (matte ? "white" : b.colour) + ":t=fill";
    alpha += "," + at + "white:t=fill";
  }
  const std::string canvas = "color=c=black:s=200x240:r=24:d=" + d;
  std::string g = "color=c=black:s=" + size + ":r=24:d=" + d + ",format=rgb24";
  if (!matte) g += ",geq=r='20*" + light + "':g='177*" + light + "':b='64*" + light + "'";
  g += "[bg];" + canvas + colours + ",format=rgba[sc];" + canvas + alpha +
       ",format=gray[sa];[sc][sa]alphamerge[s];color=c=" + (matte ? "white" : "0xD02020") +
       ":s=40x40:r=24:d=" + d + "[ball];[bg][s]overlay=x='40+300*t/" + d +
       "':y=80:format=rgb[a];[a][ball]overlay=x='500-400*t/" + d +
       "':y='280-100*abs(sin(3*t))':format=rgb";
  if (!matte) g += ",noise=alls=6:allf=t";
  return g + ",format=yuv420p";
}

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// Each pixel's subject set when any pixel within `r` across and down is
// (grow) or only when every one is (shrink).
std::vector<uint8_t> spread(const std::vector<uint8_t>& in, int r, bool grow) {
  const auto pass = [&](const std::vector<uint8_t>& src, int dx, int dy) {
    std::vector<uint8_t> out(src.size());
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        bool any = false, all = true;
        for (int k = -r; k <= r; ++k) {
          const int sx = std::clamp(x + k * dx, 0, kWidth - 1);
          const int sy = std::clamp(y + k * dy, 0, kHeight - 1);
          const bool v = src[static_cast<size_t>(sy) * kWidth + sx];
          any = any || v;
          all = all && v;
        }
        out[static_cast<size_t>(y) * kWidth + x] = grow ? any : all;
      }
    }
    return out;
  };
  return pass(pass(in, 1, 0), 0, 1);
}

struct Quality {
  double backdrop;  // share keyed of the backdrop away from the subject's edges
  double subject;   // share keyed of the subject away from its edges
};

class KeyRange : public ::testing::Test {
 protected:
  // The clip as H.264, and its matte.
  void make(const Clip& c) {
    clip = scratch.path("clip.mp4");
    ASSERT_TRUE(runFfmpeg("-filter_complex " + shellQuote(filterGraph(c, false)) +
                              " -c:v libx264 -crf 18 -threads 1 " + shellQuote(clip),
                          scratch));
    const std::string path = scratch.path("matte.y4m");
    ASSERT_TRUE(runFfmpeg(
        "-filter_complex " + shellQuote(filterGraph(c, true)) + " " + shellQuote(path), scratch));
    const std::vector<host::PlaneData> frames =
        testing::decodeWithFfmpeg(path, kWidth, kHeight, scratch);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (const host::PlaneData& f : frames) {
      std::vector<uint8_t> subject(f.y.size());
      for (size_t i = 0; i < subject.size(); ++i) subject[i] = f.y[i] > 128;
      mattes.push_back(subject);
    }
  }

  // The share keyed of every frame under `call`, by the program's mask.
  std::vector<Quality> judge(const std::string& call) {
    const std::string out = scratch.path("mask.y4m");
    const testing::RunResult r = runVantrell({"-i", clip, "-o", out, call}, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<host::PlaneData> masks =
        testing::decodeWithFfmpeg(out, kWidth, kHeight, scratch);
    EXPECT_EQ(masks.size(), mattes.size());
    std::vector<Quality> q;
    for (size_t n = 0; n < std::min(masks.size(), mattes.size()); ++n) {
      const std::vector<uint8_t> near = spread(mattes[n], kEdgeBand, true);
      const std::vector<uint8_t> core = spread(mattes[n], kEdgeBand, false);
      long long backdrop = 0, backdropKeyed = 0, subject = 0, subjectKeyed = 0;
      for (size_t i = 0; i < near.size(); ++i) {
        const bool keyed = masks[n].y[i] == 255;
        if (!near[i]) {
          ++backdrop;
          backdropKeyed += keyed;
        } else if (core[i]) {
          ++subject;
          subjectKeyed += keyed;
        }
      }
      q.push_back({double(backdropKeyed) / backdrop, double(subjectKeyed) / subject});
    }
    return q;
  }

  // Every frame keys at least `backdrop` of its backdrop and at most
  // `subject` of its subject; the worst frame's share of the backdrop.
  double expectEveryFrame(const std::string& call, double backdrop, double subject) {
    const std::vector<Quality> q = judge(call);
    double worst = 1, worstSubject = 0;
    int worstFrame = 0;
    for (size_t n = 0; n < q.size(); ++n) {
      if (q[n].backdrop < worst) {
        worst = q[n].backdrop;
        worstFrame = static_cast<int>(n);
      }
      worstSubject = std::max(worstSubject, q[n].subject);
    }
    std::printf("%s: worst frame %d keys %.2f%% of the backdrop; at most %.3f%% of the subject\n",
                call.c_str(), worstFrame, 100 * worst, 100 * worstSubject);
    EXPECT_GE(worst, backdrop) << call << ", frame " << worstFrame;
    EXPECT_LE(worstSubject, subject) << call;
    return worst;
  }

  ScratchDir scratch;
  std::string clip;
  std::vector<std::vector<uint8_t>> mattes;
};

TEST_F(KeyRange, SuggestionKeysEveryFrameOfAMovingSubject) {
  make({0.0});
  const std::string text = vantrellOutput({"-i", clip, "--suggest-key"}, scratch);
  EXPECT_NE(text.find("frames 0 to 47, 18 sampled"), std::string::npos) << text;
  EXPECT_NE(text.find("\nworst sampled frame "), std::string::npos) << text;
  const std::string call = lastLine(text);
  ASSERT_EQ(call.rfind("Vantrell(", 0), 0u) << text;
  expectEveryFrame(call, 0.995, 0.001);
}

// Frame 0's own call loses the dark side as the light falls; the call for
// the clip holds to the last frame.
TEST_F(KeyRange, SuggestionHoldsWhileTheLightDrifts) {
  make({0.2});
  const std::string one =
      lastLine(vantrellOutput({"-i", clip, "--suggest-key", "--frame", "0"}, scratch));
  const std::vector<Quality> q = judge(one);
  ASSERT_FALSE(q.empty());
  std::printf("%s, frame 0's own: the last frame keys %.2f%% of the backdrop\n", one.c_str(),
              100 * q.back().backdrop);
  EXPECT_LT(q.back().backdrop, 0.995) << one << ": the light must drift enough to matter";
  const std::string text = vantrellOutput({"-i", clip, "--suggest-key"}, scratch);
  const std::string call = lastLine(text);
  ASSERT_EQ(call.rfind("Vantrell(", 0), 0u) << text;
  EXPECT_EQ(text.find("no one call"), std::string::npos) << text;
  expectEveryFrame(call, 0.995, 0.001);
}

// A pipe's length is known only at its end: the clip is read through once
// and sampled on the way.
TEST_F(KeyRange, SuggestionFromAPipeSamplesTheWholeClip) {
  make({0.2});
  const std::string y4m = scratch.path("clip.y4m");
  ASSERT_TRUE(runFfmpeg("-i " + shellQuote(clip) + " " + shellQuote(y4m), scratch));
  const std::string out = scratch.path("out.txt");
  const testing::RunResult r = runVantrell({"-i", "-", "--suggest-key"}, scratch, out, "|" + y4m);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = testing::readText(out);
  // Every other frame, 24 of them, then the last.
  EXPECT_NE(text.find("frames 0 to 47, 25 sampled"), std::string::npos) << text;
  expectEveryFrame(lastLine(text), 0.995, 0.001);
}

TEST_F(KeyRange, PickKeysTheBackdropOfItsColour) {
  make({0.2});
  const std::string rect = "560,10,64,48";
  const std::string out = scratch.path("out.txt");
  const testing::RunResult r = runVantrell({"-i", clip, "--pick", rect}, scratch, out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string text = testing::readText(out);
  // The rectangle's own statistics and calls come first, then the backdrop's.
  const size_t own = text.find("frame 0, rectangle " + rect + ":\n");
  const size_t region = text.find("the rectangle's colour, U, V near ");
  ASSERT_NE(own, std::string::npos) << text;
  ASSERT_NE(region, std::string::npos) << text;
  const std::string above = text.substr(0, region);
  EXPECT_EQ(lastLine(above).rfind("Vantrell(", 0), 0u) << text;
  EXPECT_NE(text.find("the call keys ", region), std::string::npos) << text;
  const std::string call = lastLine(text);
  ASSERT_EQ(call.rfind("Vantrell(", 0), 0u) << text;
  EXPECT_NE(call, lastLine(above));
  // The rectangle alone covers only its corner's light.
  EXPECT_LT(expectEveryFrame(lastLine(above), 0, 1), 0.97);
  expectEveryFrame(call, 0.97, 0.001);
}

// A rectangle dragged over the figure's head holds two colours; it is keyed
// by the colour of most of it, the backdrop.
TEST_F(KeyRange, PickWarnsOfARectangleWithTwoColours) {
  make({0.0});
  const std::string out = scratch.path("out.txt");
  const testing::RunResult r =
      runVantrell({"-i", clip, "--pick", "0,60,120,80", "--frame", "0"}, scratch, out);
  ASSERT_EQ(r.status, 0) << r.err;
  testing::expectOneErrorLine(r.err, "the --pick rectangle 0,60,120,80 holds two colours");
  const std::string text = testing::readText(out);
  EXPECT_NE(text.find("frame 0, backdrop found in"), std::string::npos) << text;
  expectEveryFrame(lastLine(text), 0.97, 0.001);
}

// Light that falls by half brings the backdrop's dark frames to a leaf green
// the figure wears in the bright ones: no call keeps off the one and keys the
// other, and the program says so and names the frames the best call fails.
// The clip is short, so every frame of it is read for the best call.
TEST_F(KeyRange, SaysSoWhenNoOneCallHolds) {
  make({0.5, {40, 200, 100, 40, "0x2C8E1D"}});
  const std::string text = vantrellOutput({"-i", clip, "--suggest-key"}, scratch);
  EXPECT_EQ(text.rfind("frames 0 to 47, 48 sampled", 0), 0u) << text;
  const size_t said = text.find("no one call keys 99.5% of every sampled frame's backdrop");
  ASSERT_NE(said, std::string::npos) << text;
  const size_t fails = text.find("; it fails frames ", said);
  ASSERT_NE(fails, std::string::npos) << text;
  std::istringstream failed(text.substr(fails + 18));
  int frame = -1;
  ASSERT_TRUE(failed >> frame) << text;
  EXPECT_GE(frame, 0);
  EXPECT_LT(frame, kFrames);
  const std::string call = lastLine(text);
  ASSERT_EQ(call.rfind("Vantrell(", 0), 0u) << text;
  // The best keeps off the figure.
  expectEveryFrame(call, 0, 0.001);
}

}  // namespace
}  // namespace vantrell
