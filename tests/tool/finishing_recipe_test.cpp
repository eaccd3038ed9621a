// The README's commands that finish a keyed clip with ffmpeg: each block is
// taken from the README and run on a clip made here, and its output is
// checked: the alpha against the mask, the composites against the
// background and the subject. The mask's blocks run on a clean clip, the
// snapped clip's on one with a noisy backdrop (in `kNoisy`), where a keyer
// given one exact colour finds nothing to key until the snap.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace vantrell::testing {
namespace {

constexpr int kWidth = 640, kHeight = 360, kFrames = 12;
constexpr int kPixels = kWidth * kHeight;

using Rgb = std::array<int, 3>;

// The source: a green backdrop, a red subject and a grey-green one with the
// backdrop's spill on it. The backgrounds: a picture of another size and a
// clip, each of one colour.
const Rgb kRed{200, 60, 40}, kSpilled{0x70, 0xA0, 0x70};
const Rgb kPicture{0x30, 0x50, 0xA0}, kClipColour{0xA0, 0x30, 0x50};
struct Point {
  int x, y;
};
const Point kOnBackdrop{50, 50}, kOnRed{280, 180}, kOnSpilled{430, 200};
const std::string kNoisy = "noisy";

class FinishingRecipe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    const ScratchDir& s = *scratch_;
    made_ =
        runFfmpeg(
            "-f lavfi -i color=c=0x238A43:s=640x360:r=25 -frames:v 12 -vf "
            "drawbox=x=200:y=80:w=160:h=200:c=0xC83C28:t=fill,"
            "drawbox=x=380:y=120:w=100:h=160:c=0x70A070:t=fill "
            "-pix_fmt yuv420p -c:v libx264 -crf 18 " +
                s.path("in.mp4"),
            s) &&
        runFfmpeg("-f lavfi -i color=c=0x3050A0:s=800x450 -frames:v 1 " + s.path("background.png"),
                  s) &&
        runFfmpeg(
            "-f lavfi -i color=c=0xA03050:s=640x360:r=25 -frames:v 30 -pix_fmt yuv420p "
            "-c:v libx264 -crf 18 " +
                s.path("background.mp4"),
            s);
    // The same backdrop with noise, which x264 keeps, and the two subjects
    // moving towards each other.
    std::error_code error;
    made_ = made_ && std::filesystem::create_directory(s.path(kNoisy), error) &&
            std::filesystem::copy_file(s.path("background.png"), s.path(kNoisy + "/background.png"),
                                       error) &&
            runFfmpeg(
                "-f lavfi -i color=c=0x238A43:s=640x360:r=25 "
                "-f lavfi -i color=c=0xC83C28:s=160x200:r=25 "
                "-f lavfi -i color=c=0x70A070:s=100x160:r=25 -filter_complex "
                "'[0:v]format=yuv420p,noise=c0s=8:c1s=4:c2s=4:allf=t[bg];"
                "[bg][1:v]overlay=x=120+6*n:y=80[a];[a][2:v]overlay=x=440-6*n:y=120' "
                "-frames:v 12 -pix_fmt yuv420p -c:v libx264 -crf 18 " +
                    s.path(kNoisy + "/in.mp4"),
                s);
    for (const auto& [block, dir] : {std::pair{"mask", ""}, std::pair{"mask", kNoisy.c_str()},
                                     std::pair{"snap", kNoisy.c_str()}}) {
      if (!made_) break;
      const RunResult r = run(block, dir);
      made_ = r.status == 0;
      if (!made_) std::fprintf(stderr, "%s", r.err.c_str());
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_)
        << "the clips, or the mask and the snapped clip from the README, were not made";
  }

  // Runs the block in the scratch folder, or in its folder `dir`.
  static RunResult run(const std::string& block, const std::string& dir = "") {
    const std::string script = scratch_->path(block + ".sh");
    const std::string text = readmeBlock("<!-- finishing: " + block + " -->", "```sh");
    EXPECT_FALSE(text.empty()) << "no block '" << block << "' in the README";
    writeFile(script, text);
    return runShell("cd " + shellQuote(scratch_->path(dir)) +
                        " && PATH=" + shellQuote(programDir()) + ":\"$PATH\" sh -e " +
                        shellQuote(script) + " </dev/null",
                    *scratch_);
  }

  // Every frame of `file` as ffmpeg decodes it to `pixelFormat` after the
  // filter `vf`, frames one after the other.
  static std::vector<uint8_t> decoded(const std::string& file, const std::string& pixelFormat,
                                      const std::string& vf = "", const std::string& decoder = "") {
    const std::string out = scratch_->path("decoded.raw");
    EXPECT_TRUE(runFfmpeg(decoder + " -i " + shellQuote(scratch_->path(file)) +
                              (vf.empty() ? "" : " -vf " + vf) + " -f rawvideo -pix_fmt " +
                              pixelFormat + " " + shellQuote(out),
                          *scratch_))
        << file;
    return readFile(out);
  }

  // The luma of the mask in `dir`, frame after frame.
  static const std::vector<uint8_t>& mask(const std::string& dir = "") {
    static std::map<std::string, std::vector<uint8_t>> masks;
    auto at = masks.find(dir);
    if (at == masks.end()) {
      at = masks.emplace(dir, decoded(inDir(dir, "mask.y4m"), "gray", "extractplanes=y")).first;
    }
    return at->second;
  }

  static std::string inDir(const std::string& dir, const std::string& file) {
    return dir.empty() ? file : dir + "/" + file;
  }

  static ScratchDir* scratch_;
  static bool made_;
};
ScratchDir* FinishingRecipe::scratch_ = nullptr;
bool FinishingRecipe::made_ = false;

Rgb rgbAt(const std::vector<uint8_t>& rgb, int frame, Point p) {
  const uint8_t* at = &rgb[(size_t(frame) * kPixels + size_t(p.y) * kWidth + p.x) * 3];
  return {at[0], at[1], at[2]};
}

void expectNear(const Rgb& got, const Rgb& want, int tolerance, const std::string& where) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_LE(std::abs(got[c] - want[c]), tolerance)
        << where << ": (" << got[0] << ", " << got[1] << ", " << got[2] << ") for (" << want[0]
        << ", " << want[1] << ", " << want[2] << ")";
  }
}

// True when every mask sample within `margin` of (x, y) in the frame is
// `value`: a point inside the keyed region, or inside the subject.
bool maskAround(const std::vector<uint8_t>& m, int frame, int x, int y, int margin, int value) {
  for (int dy = -margin; dy <= margin; ++dy) {
    for (int dx = -margin; dx <= margin; ++dx) {
      const int xx = std::clamp(x + dx, 0, kWidth - 1), yy = std::clamp(y + dy, 0, kHeight - 1);
      if (m[size_t(frame) * kPixels + size_t(yy) * kWidth + xx] != value) return false;
    }
  }
  return true;
}

TEST_F(FinishingRecipe, TheMaskKeysTheBackdropAndNotTheSubject) {
  ASSERT_EQ(mask().size(), size_t(kFrames) * kPixels);
  for (int f = 0; f < kFrames; ++f) {
    EXPECT_EQ(mask()[size_t(f) * kPixels + kOnBackdrop.y * kWidth + kOnBackdrop.x], 255);
    EXPECT_EQ(mask()[size_t(f) * kPixels + kOnRed.y * kWidth + kOnRed.x], 0);
    EXPECT_EQ(mask()[size_t(f) * kPixels + kOnSpilled.y * kWidth + kOnSpilled.x], 0);
  }
}

// Keyed pixels show the background, the subject's pixels the source, in
// every frame, away from the edges that x264 blurs. The snapped clip's
// backdrop is keyed where the mask of the same key is.
TEST_F(FinishingRecipe, TheSubjectGoesOverAPictureAndAClip) {
  struct Case {
    const char* block;
    const char* output;
    Rgb background;
    std::string dir;
  };
  for (const Case& c :
       {Case{"over a picture", "over-picture.mp4", kPicture, ""},
        Case{"over a clip", "over-clip.mp4", kClipColour, ""},
        Case{"snapped over a picture", "snapped-over-picture.mp4", kPicture, kNoisy}}) {
    SCOPED_TRACE(c.block);
    const RunResult r = run(c.block, c.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> source = decoded(inDir(c.dir, "in.mp4"), "rgb24");
    const std::vector<uint8_t> out = decoded(inDir(c.dir, c.output), "rgb24");
    const std::vector<uint8_t>& m = mask(c.dir);
    ASSERT_EQ(out.size(), size_t(kFrames) * kPixels * 3) << "frames of the clip's size";
    int background = 0, subject = 0;
    for (int f = 0; f < kFrames; ++f) {
      for (int y = 0; y < kHeight; y += 9) {
        for (int x = 0; x < kWidth; x += 9) {
          if (maskAround(m, f, x, y, 4, 255)) {
            ++background;
            expectNear(rgbAt(out, f, {x, y}), c.background, 6, "keyed");
          } else if (maskAround(m, f, x, y, 4, 0)) {
            ++subject;
            expectNear(rgbAt(out, f, {x, y}), rgbAt(source, f, {x, y}), 6, "subject");
          }
        }
      }
    }
    EXPECT_GT(background, kFrames * 1000);
    EXPECT_GT(subject, kFrames * 300);
  }
}

TEST_F(FinishingRecipe, AlphaIsTheInvertedMask) {
  const RunResult r = run("alpha");
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    const char* file;
    const char* decoder;
    int tolerance;  // 0: exact
  };
  const Case cases[] = {
      {"subject.mkv", "", 0},
      {"subject.mov", "", 1},
      // FFmpeg's own VP9 decoder drops the alpha.
      {"subject.webm", "-c:v libvpx-vp9", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> alpha = decoded(c.file, "gray", "extractplanes=a", c.decoder);
    ASSERT_EQ(alpha.size(), mask().size());
    int worst = 0;
    for (size_t i = 0; i < alpha.size(); ++i) {
      worst = std::max(worst, std::abs(alpha[i] - (255 - mask()[i])));
    }
    EXPECT_LE(worst, c.tolerance);
  }
  // The lossless one carries the clip's frames exactly too.
  EXPECT_TRUE(decoded("subject.mkv", "yuv420p") == decoded("in.mp4", "yuv420p"));
}

// A mask with speckles, from the noisy backdrop: lossy VP9 moves alpha
// samples around them by more than on clean edges, but none across the
// middle, so a threshold at 128 gives the mask back.
TEST_F(FinishingRecipe, LossyAlphaOfASpeckledMaskKeepsItsSide) {
  const std::string dir = "speckled";
  std::error_code error;
  ASSERT_TRUE(std::filesystem::create_directory(scratch_->path(dir), error));
  ASSERT_TRUE(std::filesystem::copy_file(scratch_->path(kNoisy + "/in.mp4"),
                                         scratch_->path(dir + "/in.mp4"), error));
  // Tolerances under the backdrop's noise leave specks of it unkeyed.
  RunResult r = runVantrell({"-i", scratch_->path(dir + "/in.mp4"), "-o",
                             scratch_->path(dir + "/mask.y4m"), "Vantrell(99, 110, 82, 8, 5)"},
                            *scratch_);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run("alpha", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t>& m = mask(dir);
  // Speckles: samples whose four neighbours all differ from them.
  int speckles = 0;
  for (int f = 0; f < kFrames; ++f) {
    for (int y = 1; y + 1 < kHeight; ++y) {
      for (int x = 1; x + 1 < kWidth; ++x) {
        const size_t i = size_t(f) * kPixels + size_t(y) * kWidth + x;
        speckles +=
            m[i - 1] != m[i] && m[i + 1] != m[i] && m[i - kWidth] != m[i] && m[i + kWidth] != m[i];
      }
    }
  }
  EXPECT_GT(speckles, kFrames * 20);
  const std::vector<uint8_t> alpha =
      decoded(dir + "/subject.webm", "gray", "extractplanes=a", "-c:v libvpx-vp9");
  ASSERT_EQ(alpha.size(), m.size());
  int worst = 0;
  size_t off = 0;
  for (size_t i = 0; i < alpha.size(); ++i) {
    const int d = std::abs(alpha[i] - (255 - m[i]));
    worst = std::max(worst, d);
    off += d > 0;
  }
  std::cout << speckles << " speckles; alpha off by up to " << worst << " on " << off << " of "
            << alpha.size() << " samples\n";
  EXPECT_LT(worst, 128);
}

// Lossless, the snapped clip keyed by ffmpeg gives a hard alpha that is the
// inverted mask of the same key but at the subject's edge, and the snapped
// frames unchanged.
TEST_F(FinishingRecipe, TheSnappedClipKeysToAnExactAlpha) {
  const std::vector<uint8_t>& m = mask(kNoisy);
  const std::vector<uint8_t> source = decoded(kNoisy + "/in.mp4", "yuv420p");
  const std::vector<uint8_t> snapped = decoded(kNoisy + "/snapped.y4m", "yuv420p");
  const size_t frameSize = size_t(kPixels) * 3 / 2;
  ASSERT_EQ(m.size(), size_t(kFrames) * kPixels);
  ASSERT_EQ(snapped.size(), kFrames * frameSize);
  // The snap is what makes one colour key the backdrop: the source's luma
  // there takes many values, the snapped clip's only the key's.
  std::set<int> sourceLuma, snappedLuma;
  for (int f = 0; f < kFrames; ++f) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (!maskAround(m, f, x, y, 2, 255)) continue;
        const size_t i = f * frameSize + size_t(y) * kWidth + x;
        const size_t c = f * frameSize + kPixels + size_t(y / 2) * (kWidth / 2) + x / 2;
        sourceLuma.insert(source[i]);
        snappedLuma.insert(snapped[i]);
        ASSERT_EQ(snapped[c], 110) << "U at " << x << "," << y << " of frame " << f;
        ASSERT_EQ(snapped[c + kPixels / 4], 82) << "V at " << x << "," << y << " of frame " << f;
      }
    }
  }
  EXPECT_GT(sourceLuma.size(), 20u);
  EXPECT_EQ(snappedLuma, std::set<int>{99});

  const RunResult r = run("snapped alpha", kNoisy);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* file : {"subject-snapped.mkv", "subject-snapped.mov"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> alpha = decoded(kNoisy + "/" + file, "gray", "extractplanes=a");
    ASSERT_EQ(alpha.size(), m.size());
    int keyed = 0, mismatched = 0;
    for (int f = 0; f < kFrames; ++f) {
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const size_t i = size_t(f) * kPixels + size_t(y) * kWidth + x;
          ASSERT_TRUE(alpha[i] == 0 || alpha[i] == 255) << alpha[i] << " at " << x << "," << y;
          keyed += alpha[i] == 0;
          if (maskAround(m, f, x, y, 1, m[i]) && alpha[i] != 255 - m[i] && ++mismatched <= 5) {
            ADD_FAILURE() << "alpha " << int(alpha[i]) << " on mask " << int(m[i]) << " at " << x
                          << "," << y << " of frame " << f;
          }
        }
      }
    }
    EXPECT_EQ(mismatched, 0);
    EXPECT_GT(keyed, kFrames * kPixels / 2);
  }
  EXPECT_TRUE(decoded(kNoisy + "/subject-snapped.mkv", "yuv420p") == snapped);
}

TEST_F(FinishingRecipe, SoftEdgesAreErodedAndBlurred) {
  const RunResult r = run("soft edges");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> alpha = decoded("subject-soft.mov", "gray", "extractplanes=a");
  ASSERT_EQ(alpha.size(), mask().size());
  int soft = 0, edge = 0;
  for (int f = 0; f < kFrames; ++f) {
    for (int y = 1; y < kHeight - 1; ++y) {
      for (int x = 1; x < kWidth - 1; ++x) {
        const size_t i = size_t(f) * kPixels + size_t(y) * kWidth + x;
        const int a = alpha[i];
        // The blur reaches a few pixels past the eroded edge.
        if (maskAround(mask(), f, x, y, 5, 0)) {
          EXPECT_GE(a, 254) << "inside the subject at " << x << "," << y;
        } else if (maskAround(mask(), f, x, y, 5, 255)) {
          EXPECT_LE(a, 1) << "on the backdrop at " << x << "," << y;
        } else {
          soft += a > 10 && a < 245;
        }
        // The subject's outermost pixels are eroded away, then blurred.
        if (mask()[i] == 0 && !maskAround(mask(), f, x, y, 1, 0)) {
          ++edge;
          EXPECT_LT(a, 200) << "on the subject's edge at " << x << "," << y;
        }
      }
    }
  }
  EXPECT_GT(edge, kFrames * 500);
  EXPECT_GT(soft, kFrames * 1000) << "edges are soft";
}

TEST_F(FinishingRecipe, SpillIsTakenOffTheSubject) {
  const RunResult r = run("spill");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> out = decoded("despilled.mp4", "rgb24");
  ASSERT_EQ(out.size(), size_t(kFrames) * kPixels * 3);
  for (int f = 0; f < kFrames; ++f) {
    const Rgb spilled = rgbAt(out, f, kOnSpilled);
    // Green down to the red and blue beside it; they stay as they were.
    expectNear(spilled, {kSpilled[0], kSpilled[0], kSpilled[2]}, 6, "the spilled subject");
    expectNear(rgbAt(out, f, kOnRed), kRed, 6, "a subject without spill");
    expectNear(rgbAt(out, f, kOnBackdrop), kPicture, 6, "the backdrop");
  }
}

}  // namespace
}  // namespace vantrell::testing
