// The source's description carried through the filters to the Y4M header
// and to --info: sample aspect ratio and field order, on clips made by
// ffmpeg, and read back by ffmpeg.
#include <gtest/gtest.h>

#include <string>

#include "tool_test_support.h"

namespace vantrell {
namespace {

using testing::readText;
using testing::runFfmpeg;
using testing::runShell;
using testing::runVantrell;
using testing::ScratchDir;
using testing::shellQuote;

// The first line of a Y4M file, its stream header.
std::string y4mHeaderOf(const std::string& path) {
  // Without a line break find gives npos and the whole text is returned, so an empty file yields
  // an empty header and the word checks fail.
  const std::string text = readText(path);
  return text.substr(0, text.find('\n'));
}

bool hasWord(const std::string& header, const std::string& word) {
  // The padding lets the first and last words match like the others, and only whole words count:
  // "A32:27" is not found in "A32:270".
  return (" " + header + " ").find(" " + word + " ") != std::string::npos;
}

// What ffprobe makes of the first video stream of `path`: "sar,field_order".
std::string probe(const std::string& path, const ScratchDir& scratch) {
  // Each call in the same scratch folder overwrites this file, so it has to be read before the
  // next probe.
  const std::string out = scratch.path("probe.txt");
  // ffprobe prints the fields in its own order, not in the order asked for, so the ratio comes
  // before the field order in the text returned.
  const testing::RunResult r = runShell(
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=field_order,sample_aspect_ratio -of csv=p=0 " +
          shellQuote(path) + " >" + shellQuote(out),
      scratch);
  // An EXPECT, because the ASSERT macros can't be used in a function that returns a value.
  EXPECT_EQ(r.status, 0) << r.err;
  std::string text = readText(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
  return text;
}

std::string infoOf(const std::string& input, const ScratchDir& scratch) {
  // The script is only there to complete the command line; the callers look at lines about the
  // source.
  return testing::vantrellOutput({"-i", input, "--info", "Vantrell(1, 2, 3, 4, 5)"}, scratch);
}

TEST(SourceDescription, SampleAspectRatioReachesTheOutput) {
  ScratchDir scratch;
  const std::string input = scratch.path("anamorphic.mkv"), out = scratch.path("out.y4m");
  ASSERT_TRUE(
      runFfmpeg("-f lavfi -i testsrc2=size=720x480:rate=10 -frames:v 3 -vf setsar=32/27 "
                "-pix_fmt yuv420p -c:v ffv1 " +
                    shellQuote(input),
                scratch));
  // A filter stands between input and output, so the ratio has to pass through its VideoInfo or
  // around it to reach the header.
  const testing::RunResult r =
      runVantrell({"-i", input, "-o", out, "Osmerin(1, 2, 3, 4, 5)"}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasWord(y4mHeaderOf(out), "A32:27")) << y4mHeaderOf(out);
  EXPECT_EQ(probe(out, scratch), "32:27,progressive");
  // The line breaks on both sides make this match a whole line, so a longer ratio starting with
  // the same digits would not pass.
  EXPECT_NE(infoOf(input, scratch).find("\nSample aspect ratio: 32:27\n"), std::string::npos);
  // The program's output read again keeps it.
  const std::string again = scratch.path("again.y4m");
  // The input is now the program's own Y4M instead of Matroska, so this run also covers reading
  // the ratio from a Y4M header.
  ASSERT_EQ(runVantrell({"-i", out, "-o", again, "Osmerin(1, 2, 3, 4, 5)"}, scratch).status, 0);
  EXPECT_TRUE(hasWord(y4mHeaderOf(again), "A32:27")) << y4mHeaderOf(again);
}

TEST(SourceDescription, FieldOrderReachesTheOutput) {
  ScratchDir scratch;
  // The word is the Y4M interlacing tag: It for top field first, Ib for bottom field first, Ip for
  // progressive. The probed value and the info text say the same in ffprobe's terms and in the
  // program's.
  struct Case {
    const char* name;
    const char* encode;
    const char* word;
    const char* probed;  // by ffprobe, of the program's output
    const char* info;
  };
  const Case cases[] = {
      {"tff.mpg", "-c:v mpeg2video -flags +ilme+ildct -top 1", "It", "tt", "top field first"},
      {"bff.mpg", "-c:v mpeg2video -flags +ilme+ildct -top 0", "Ib", "bb", "bottom field first"},
      {"tff.mkv", "-c:v libx264 -flags +ilme+ildct -top 1", "It", "tt", "top field first"},
      {"bff.mkv", "-c:v libx264 -flags +ilme+ildct -top 0", "Ib", "bb", "bottom field first"},
      {"progressive.mkv", "-c:v libx264", "Ip", "progressive", "progressive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = scratch.path(c.name),
                      out = scratch.path(std::string(c.name) + ".y4m");
    ASSERT_TRUE(runFfmpeg("-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 4 -pix_fmt yuv420p " +
                              std::string(c.encode) + " " + shellQuote(input),
                          scratch));
    // ffmpeg's own Y4M of the clip says the same.
    const std::string viaFfmpeg = scratch.path(std::string(c.name) + ".ffmpeg.y4m");
    ASSERT_TRUE(runFfmpeg("-i " + shellQuote(input) + " " + shellQuote(viaFfmpeg), scratch));
    // Settles the premise first: if the encoder did not record the field order in the clip, the
    // case stops here and the program isn't blamed for it.
    ASSERT_TRUE(hasWord(y4mHeaderOf(viaFfmpeg), c.word)) << y4mHeaderOf(viaFfmpeg);

    // Both runs write to the same output path, so the checks inside the loop look at each script's
    // file before the next one replaces it.
    for (const char* script : {"Vantrell(1, 2, 3, 4, 5)", "RGBOsmerin($00FF00, 9, 9)"}) {
      SCOPED_TRACE(script);
      const testing::RunResult r = runVantrell({"-i", input, "-o", out, script}, scratch);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(hasWord(y4mHeaderOf(out), c.word)) << y4mHeaderOf(out);
      // No setsar is applied to these clips, so their pixels are square and the ratio is 1:1 in
      // each case.
      EXPECT_EQ(probe(out, scratch), "1:1," + std::string(c.probed));
    }
    EXPECT_NE(infoOf(input, scratch).find("\nField order: " + std::string(c.info) + "\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vantrell
