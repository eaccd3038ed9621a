// --report: the share keyed of every frame, against the masks the program
// writes with -o, in one read of the clip.
#include "tools/vantrell/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "analysis/host_bridge.h"
#include "host/host_environment.h"
#include "tool_test_support.h"

namespace vantrell {
namespace {

using testing::expectOneErrorLine;
using testing::readFile;
using testing::readText;
using testing::runVantrell;
using testing::ScratchDir;

constexpr int kWidth = 96, kHeight = 64, kFrames = 12;

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    clip = scratch.path("clip.y4m");
    ASSERT_TRUE(
        testing::runFfmpeg("-f lavfi -i testsrc2=size=96x64:rate=10 -frames:v 12 "
                           "-pix_fmt yuv420p " +
                               testing::shellQuote(clip),
                           scratch));
    const std::vector<host::PlaneData> frames =
        testing::decodeWithFfmpeg(clip, kWidth, kHeight, scratch);
    ASSERT_EQ(frames.size(), size_t(kFrames));
    // A key taken from the clip itself, at a colour that moves.
    const host::PlaneData& f = frames[0];
    const int x = kWidth / 3, y = kHeight / 2, cw = kWidth / 2;
    key = std::to_string(f.y[y * kWidth + x]) + ", " + std::to_string(f.u[(y / 2) * cw + x / 2]) +
          ", " + std::to_string(f.v[(y / 2) * cw + x / 2]);
  }

  // The table --report should write for `first`..: each frame's share of
  // 255 in the luma of `mask`, a clip the program wrote.
  std::string tableOfMask(const std::string& mask, int first) {
    std::string table = "frame,keyed\n";
    int n = first;
    for (const host::PlaneData& f : testing::decodeWithFfmpeg(mask, kWidth, kHeight, scratch)) {
      const long long keyed = std::count(f.y.begin(), f.y.end(), 255);
      char line[64];
      std::snprintf(line, sizeof line, "%d,%.6f\n", n++, double(keyed) / (kWidth * kHeight));
      table += line;
    }
    return table;
  }

  static std::vector<double> shares(const std::string& table) {
    std::vector<double> s;
    for (size_t at = table.find('\n'); at + 1 < table.size(); at = table.find('\n', at + 1)) {
      s.push_back(std::stod(table.substr(table.find(',', at) + 1)));
    }
    return s;
  }

  void run(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null") {
    const testing::RunResult r = runVantrell(args, scratch, "/dev/null", stdinPath);
    ASSERT_EQ(r.status, 0) << r.err;
    // Notes on values the filters take only in part may stand; nothing else.
    std::string other;
    for (size_t at = 0; at < r.err.size();) {
      const size_t end = std::min(r.err.find('\n', at), r.err.size());
      const std::string line = r.err.substr(at, end - at);
      if (line.rfind("vantrell: note: ", 0) != 0) other += line + "\n";
      at = end + 1;
    }
    EXPECT_EQ(other, "");
  }

  ScratchDir scratch;
  std::string clip, key;
};

// The key call's own output counts, wherever it stands in the chain; a snap
// counts the mask of its key on the frame it receives, as the preview's
// share does.
TEST_F(Report, TableIsTheShareOfTheKeyCallsMaskThatIs255) {
  host::HostEnvironment env;
  env.LoadPlugin(VANTRELL_PLUGIN_PATH);
  const std::array<int, 3> rgb = analysis::pluginRgbConverter(env)(0x5A8C3C);
  const std::string rgbKey =
      std::to_string(rgb[0]) + ", " + std::to_string(rgb[1]) + ", " + std::to_string(rgb[2]);
  struct Case {
    std::string script;
    std::string mask;  // a script whose output is the key call's mask
    std::vector<std::string> range;
  };
  const Case cases[] = {
      {"Vantrell(" + key + ", 30, 20)", "Vantrell(" + key + ", 30, 20)", {}},
      // The last call makes every 255 of the mask 200: the chain's output
      // has no 255 left to count.
      {"Osmerin(" + key + ", 40, 30).Vantrell(" + key + ", 30, 20).Osmerin(200, 128, 128, 56, 256)",
       "Osmerin(" + key + ", 40, 30).Vantrell(" + key + ", 30, 20)",
       {"--start", "3", "--end", "9"}},
      // The last Vantrell, not the last key call.
      {"Vantrell(" + key + ", 30, 20).Vantrell(255, 128, 128, 1, 256).Osmerin(" + key + ", 9, 9)",
       "Vantrell(" + key + ", 30, 20).Vantrell(255, 128, 128, 1, 256)",
       {}},
      {"Osmerin(" + key + ", 30, 20)", "Vantrell(" + key + ", 30, 20)", {}},
      {"Osmerin(" + key + ", 30, 20).RGBOsmerin($5A8C3C, 60, 40)",
       "Osmerin(" + key + ", 30, 20).Vantrell(" + rgbKey + ", 60, 40)",
       {"--start", "5"}},
      // Tolerances past any difference of two bytes key the whole of that test.
      {"Vantrell(" + key + ", 2147483647, 20)", "Vantrell(" + key + ", 2147483647, 20)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string out = scratch.path("out.y4m"), mask = scratch.path("mask.y4m");
    const std::string table = scratch.path("r.csv");
    std::vector<std::string> args = c.range;
    args.insert(args.end(), {"-i", clip, "-o", out, "--report", table, c.script});
    run(args);
    args = c.range;
    args.insert(args.end(), {"-i", clip, "-o", mask, c.mask});
    run(args);
    const int first = c.range.empty() ? 0 : std::stoi(c.range[1]);
    const std::string want = tableOfMask(mask, first);
    EXPECT_EQ(readText(table), want);
    EXPECT_TRUE(std::regex_match(want, std::regex("frame,keyed\n(\\d+,[01]\\.\\d{6}\n)+")));
    const std::vector<double> keyed = shares(want);
    EXPECT_GT(std::set<double>(keyed.begin(), keyed.end()).size(), 2u) << "a steady share";
    EXPECT_GT(*std::max_element(keyed.begin(), keyed.end()), 0.01);
    if (c.script.find("Osmerin(200") != std::string::npos) {
      const std::vector<double> chain = shares(tableOfMask(out, first));
      EXPECT_EQ(*std::max_element(chain.begin(), chain.end()), 0) << "255s left in -o";
    }
  }
}

// Standard input can be read once: the table and -o come of that one read,
// the same as from the file. Without -o the run reads every frame for the
// report, with a picture too.
TEST_F(Report, ComesOfTheOneReadThatWritesTheOutput) {
  const std::string script = "Osmerin(" + key + ", 40, 30).Vantrell(" + key + ", 30, 20)";
  const std::string fromFile = scratch.path("file.csv"), out = scratch.path("out.y4m");
  run({"-i", clip, "-o", out, "--report", fromFile, script});
  const std::string piped = scratch.path("piped.csv"), pipedOut = scratch.path("piped.y4m");
  run({"-i", "-", "-o", pipedOut, "--report", piped, script}, "|" + clip);
  EXPECT_EQ(readText(piped), readText(fromFile));
  EXPECT_TRUE(readFile(pipedOut) == readFile(out));
  const std::string table = readText(piped);
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), kFrames + 1);

  const std::string alone = scratch.path("alone.csv"), picture = scratch.path("p.png");
  run({"-i", "-", "--png", "4:" + picture, "--report", alone, script}, "|" + clip);
  EXPECT_EQ(readText(alone), readText(fromFile));
  EXPECT_FALSE(readFile(picture).empty());
}

// The plot is a PNG of the width it is drawn at, with the line, the marks
// and the masks (black and white) on it; it and the table are the same at
// any thread count.
TEST_F(Report, PlotAndTableAreTheSameAtAnyThreadCount) {
  const std::string script = "Vantrell(" + key + ", 30, 20)";
  std::vector<std::vector<uint8_t>> plots;
  std::vector<std::string> tables;
  for (const char* threads : {"1", "7"}) {
    SCOPED_TRACE(threads);
    const std::string plot = scratch.path(std::string("t") + threads + ".png");
    const std::string table = scratch.path(std::string("t") + threads + ".csv");
    run({"-i", clip, "--threads", threads, "--report", plot, script});
    run({"-i", clip, "--threads", threads, "--report", table, script});
    plots.push_back(readFile(plot));
    tables.push_back(readText(table));

    png_image image;
    const std::vector<uint8_t> rgb = testing::readPng(plot, PNG_FORMAT_RGB, &image);
    ASSERT_FALSE(rgb.empty()) << "not a PNG";
    EXPECT_EQ(image.width, 960u);
    EXPECT_GT(image.height, 400u);
    EXPECT_LT(image.height, 900u);
    std::set<std::array<uint8_t, 3>> colours;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) colours.insert({rgb[i], rgb[i + 1], rgb[i + 2]});
    EXPECT_TRUE(colours.count({255, 255, 255})) << "no keyed pixel in a mask";
    EXPECT_TRUE(colours.count({0, 0, 0})) << "no unkeyed pixel in a mask";
    EXPECT_TRUE(colours.count({107, 184, 255})) << "no line";
    EXPECT_TRUE(colours.count({255, 143, 66})) << "no worst frame marked";
    EXPECT_GT(colours.size(), 20u);
  }
  EXPECT_TRUE(plots[0] == plots[1]);
  EXPECT_EQ(tables[0], tables[1]);
}

// The plot's frames are the lowest of separate dips: a wide dip gives its
// bottom, not the bottom and its neighbours.
TEST(ReportDips, TheLowestFrameOfEachDipNotItsNeighbours) {
  std::vector<double> dips(100, 0.99);
  for (int i = 5; i <= 25; ++i) dips[i] = 0.80 + 0.01 * std::abs(i - 15);
  dips[40] = 0.95;
  dips[70] = dips[71] = 0.97;
  dips[73] = 0.975;
  std::vector<double> flat(30, 0.5);
  const struct {
    const char* name;
    std::vector<double> shares;
    int reach, count;
    std::vector<int> lowest;
  } cases[] = {
      {"three dips", dips, 5, 3, {15, 40, 70}},
      {"two asked", dips, 5, 2, {15, 40}},
      {"a reach over every dip", dips, 30, 3, {15}},
      {"every frame its own dip", dips, 0, 3, {15, 14, 16}},
      {"flat: the first frame", flat, 5, 3, {0}},
      {"a dip at the end", {0.9, 0.8, 0.7}, 1, 3, {2}},
      {"no frames", {}, 5, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool::dipLowestFrames(c.shares, c.reach, c.count), c.lowest);
  }
}

// A clip of three dips, the first wide: every thread count makes the same
// plot, holding the masks of the frames it chose as they passed.
TEST_F(Report, ThePlotsDipsAreTheSameAtAnyThreadCount) {
  constexpr int w = 64, h = 32, frames = 60;
  const std::string dipped = scratch.path("dips.y4m");
  std::string bytes = "YUV4MPEG2 W64 H32 F10:1 Ip A1:1 C420jpeg\n";
  for (int n = 0; n < frames; ++n) {
    // Rows of another colour: most in frame 15, fewer around it.
    int rows = std::max(0, 12 - std::abs(n - 15));
    if (n == 35) rows = 4;
    if (n == 50) rows = 2;
    bytes += "FRAME\n";
    for (int r = 0; r < h; ++r) bytes += std::string(w, r < rows ? '\x20' : '\x64');
    bytes += std::string(w * h / 2, '\x80');
  }
  testing::writeFile(dipped, bytes);
  std::vector<std::vector<uint8_t>> plots;
  for (const char* threads : {"1", "3", "8"}) {
    SCOPED_TRACE(threads);
    const std::string plot = scratch.path(std::string("d") + threads + ".png");
    run({"-i", dipped, "--threads", threads, "--report", plot, "Vantrell(100, 128, 128, 10, 10)"});
    plots.push_back(readFile(plot));
    ASSERT_FALSE(plots.back().empty());
  }
  EXPECT_TRUE(plots[0] == plots[1]);
  EXPECT_TRUE(plots[0] == plots[2]);
}

// Each refused before the first frame, with one line and status 2 (a name
// the program cannot use) or 1 (a file it cannot make), -o untouched.
TEST_F(Report, BadReportsAreRefusedBeforeTheFirstFrame) {
  const std::string out = scratch.path("out.y4m");
  const std::string mask = "Vantrell(" + key + ", 30, 20)";
  struct Case {
    std::string report;
    std::string script;
    int status;
    std::string message;
    std::vector<std::string> more;
  };
  const std::string names = "needs a name ending in .csv (a table) or .png (a plot)";
  const Case cases[] = {
      {scratch.path("r.txt"), mask, 2, names, {}},
      {scratch.path("r"), mask, 2, names, {}},
      {scratch.path("r.csv"),
       "Same()",
       2,
       "--report needs a key call",
       {"--plugin", FIXTURE_PLAIN_FILTER}},
      {scratch.path("no-such-folder/r.csv"), mask, 1, "cannot create", {}},
      {scratch.path("folder.csv"), mask, 1, "it is a folder", {}},
      {scratch.path("a.png") + "/x.png", mask, 1, "Not a directory", {}},
  };
  testing::writeFile(scratch.path("a.png"), std::string("an old picture"));
  ASSERT_EQ(::mkdir(scratch.path("folder.csv").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    std::vector<std::string> args = c.more;
    args.insert(args.end(), {"-i", clip, "-o", out, "--report", c.report, c.script});
    const testing::RunResult r = runVantrell(args, scratch);
    EXPECT_EQ(r.status, c.status) << r.err;
    expectOneErrorLine(r.err, c.message);
    EXPECT_TRUE(readFile(out).empty()) << "-o written";
  }
  EXPECT_EQ(readText(scratch.path("a.png")), "an old picture");
  // Runs that measure no frames the report could cover.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--header-only", "-o", out, "--report", scratch.path("r.csv"), mask},
           {"--suggest-key", "--report", scratch.path("r.csv")},
           {"--preview", "--report", scratch.path("r.csv"), mask},
       }) {
    SCOPED_TRACE(args[0]);
    const testing::RunResult r = runVantrell(args, scratch);
    EXPECT_EQ(r.status, 2) << r.err;
    expectOneErrorLine(r.err, "--report");
    EXPECT_TRUE(readFile(out).empty()) << "-o written";
  }
  // Over the input.
  const std::string input = scratch.path("in.csv");
  testing::writeFile(input, readFile(clip));
  const testing::RunResult over = runVantrell({"-i", input, "--report", input, mask}, scratch);
  EXPECT_EQ(over.status, 2) << over.err;
  expectOneErrorLine(over.err, "is the input file");
  EXPECT_TRUE(readFile(input) == readFile(clip));
}

// A run that fails once frames have passed leaves no report: an older file
// of that name stays as it was, and no other file appears.
TEST_F(Report, AFailedRunLeavesNoReport) {
  const std::string table = scratch.path("r.csv");
  testing::writeFile(table, std::string("frame,keyed\n"));
  const std::vector<std::string> before = scratch.entries();
  // From a pipe, the clip's length is known only at its end.
  const testing::RunResult r =
      runVantrell({"-i", "-", "--end", "40", "--report", table, "Vantrell(" + key + ", 30, 20)"},
                  scratch, "/dev/null", "|" + clip);
  EXPECT_EQ(r.status, 2) << r.err;
  expectOneErrorLine(r.err, "--end 40 is past the end of the clip (12 frames)");
  EXPECT_EQ(readText(table), "frame,keyed\n");
  EXPECT_EQ(scratch.entries(), before);
}

class ReportOnAFullDisk : public testing::SmallDisk {};

// The plot does not fit: the program's one line, and the older file kept.
TEST_F(ReportOnAFullDisk, FailsWithTheProgramsOneLine) {
  const std::string plot = dir_ + "/r.png";
  testing::writeFile(dir_ + "/filler", std::vector<uint8_t>(96 * 1024, 7));
  testing::writeFile(plot, std::string("an earlier plot"));
  const testing::RunResult r =
      runVantrell({"--report", plot, "Vantrell(99, 110, 82, 24, 14)"}, scratch_);
  EXPECT_EQ(r.status, 1);
  expectOneErrorLine(r.err, "cannot write '" + plot + "': No space left on device");
  EXPECT_EQ(readText(plot), "an earlier plot");
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    entries.push_back(e.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"filler", "r.png"}));
}

}  // namespace
}  // namespace vantrell
