// The source's description carried to the Y4M header: sample aspect ratio
// and field order. EXPECTED TO FAIL until the decoder, the host's clip and
// the writer carry both (today the header always says "Ip A1:1"), so they
// are disabled; run them with --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include <string>

#include "tool_test_support.h"

namespace vantrell {
namespace {

using testing::readFile;
using testing::runFfmpeg;
using testing::runVantrell;
using testing::ScratchDir;
using testing::shellQuote;

// The first line of a Y4M file, its stream header.
std::string y4mHeaderOf(const std::string& path) {
  const std::vector<uint8_t> data = readFile(path);
  std::string text(data.begin(), data.end());
  return text.substr(0, text.find('\n'));
}

bool hasWord(const std::string& header, const std::string& word) {
  return (" " + header + " ").find(" " + word + " ") != std::string::npos;
}

TEST(SourceDescription, DISABLED_SampleAspectRatioReachesTheOutput) {
  ScratchDir scratch;
  const std::string input = scratch.path("anamorphic.mkv"), out = scratch.path("out.y4m");
  ASSERT_TRUE(
      runFfmpeg("-f lavfi -i testsrc2=size=720x480:rate=10 -frames:v 3 -vf setsar=32/27 "
                "-pix_fmt yuv420p -c:v ffv1 " +
                    shellQuote(input),
                scratch));
  const testing::RunResult r =
      runVantrell({"-i", input, "-o", out, "Osmerin(1, 2, 3, 4, 5)"}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasWord(y4mHeaderOf(out), "A32:27")) << y4mHeaderOf(out);
}

TEST(SourceDescription, DISABLED_FieldOrderReachesTheOutput) {
  ScratchDir scratch;
  struct Case {
    const char* name;
    const char* encode;
    const char* word;
  };
  const Case cases[] = {
      {"tff.mpg", "-c:v mpeg2video -flags +ilme+ildct -top 1", "It"},
      {"bff.mpg", "-c:v mpeg2video -flags +ilme+ildct -top 0", "Ib"},
      {"tff.mkv", "-c:v libx264 -flags +ilme+ildct -top 1", "It"},
      {"bff.mkv", "-c:v libx264 -flags +ilme+ildct -top 0", "Ib"},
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
    ASSERT_TRUE(hasWord(y4mHeaderOf(viaFfmpeg), c.word)) << y4mHeaderOf(viaFfmpeg);

    const testing::RunResult r =
        runVantrell({"-i", input, "-o", out, "Vantrell(1, 2, 3, 4, 5)"}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hasWord(y4mHeaderOf(out), c.word)) << y4mHeaderOf(out);
  }
}

}  // namespace
}  // namespace vantrell
