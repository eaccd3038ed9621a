// One clip filtered as ranges by separate jobs and joined: the README's
// recipe, run through GNU parallel with several job slots, must give the
// bytes of a single run.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace vantrell::testing {
namespace {

// Takes the shell recipe out of the README and runs that very text, so a change to the documented
// commands is tested as it stands. SetUp writes it to recipe.sh in the scratch folder; run hands
// it its inputs as environment variables.
class ParallelRecipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // command -v looks the program up without running it. GTEST_SKIP returns from SetUp, and
    // googletest then leaves out the test body, so recipe is not used before it is set.
    if (runShell("command -v parallel >/dev/null", scratch).status != 0) {
      GTEST_SKIP() << "GNU parallel is not installed (Debian package 'parallel'); "
                      "the recipe cannot be run";
    }
    recipe = scratch.path("recipe.sh");
    ASSERT_NO_FATAL_FAILURE(writeFile(recipe, readmeBlock("<!-- parallel recipe", "```sh")));
  }
  // Runs the recipe with four job slots.
  RunResult run(const std::string& in, const std::string& out, const std::string& script,
                int step) {
    // The assignments before sh hold for this one command. GNU parallel takes default options from
    // PARALLEL, which gives four job slots without touching the recipe's text. Starting in the
    // scratch folder keeps files with relative names where entries() sees them.
    return runShell("cd " + shellQuote(scratch.dir()) + " && PATH=" + shellQuote(programDir()) +
                        ":\"$PATH\" PARALLEL='-j 4' IN=" + shellQuote(in) +
                        " OUT=" + shellQuote(out) + " SCRIPT=" + shellQuote(script) +
                        " STEP=" + std::to_string(step) + " sh " + shellQuote(recipe),
                    scratch);
  }
  ScratchDir scratch;
  std::string recipe;
};

TEST_F(ParallelRecipe, JoinedRangesAreTheBytesOfOneRun) {
  ASSERT_NE(readmeBlock("<!-- parallel recipe", "```sh").find("--no-header"), std::string::npos)
      << "the README's recipe";
  struct Case {
    const char* file;
    const char* make;
    const char* script;
    int step;
  };
  // The lengths divide differently by the steps: 37 frames by 5 leave a last range of 2, 9 by 2 a
  // last range of 1, and 3 by 10 fit in a single job.
  const Case cases[] = {
      {"h264.mp4",
       "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 37 -pix_fmt yuv420p -c:v libx264",
       "Osmerin(99, 110, 82, 24, 14).Vantrell(99, 110, 82, 24, 14)", 5},
      // Full range and another chroma siting, which the header must carry.
      {"odd.y4m",
       "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 9 -vf scale=33:17 -pix_fmt yuvj420p "
       "-chroma_sample_location left -strict -1",
       "RGBOsmerin($238A43, 40, 30)", 2},
      {"one-job.y4m", "-f lavfi -i testsrc2=size=32x16:rate=10 -frames:v 3 -pix_fmt yuv420p",
       "Vantrell(99, 110, 82, 24, 14)", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = scratch.path(c.file);
    ASSERT_TRUE(runFfmpeg(std::string(c.make) + " " + in, scratch));
    const std::string single = scratch.path("single.y4m"), joined = scratch.path("joined.y4m");
    ASSERT_EQ(runVantrell({"-i", in, "-o", single, c.script}, scratch).status, 0);
    const RunResult r = run(in, joined, c.script, c.step);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> want = readFile(single), got = readFile(joined);
    // Two empty files would compare equal, so the reference must hold something first.
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(got == want) << "joined " << got.size() << " bytes, single run " << want.size();
    // The dot at the end of the searched text lets the finished joined.y4m pass and catches names
    // that go on after it.
    for (const std::string& left : scratch.entries()) {
      EXPECT_EQ(left.find("joined.y4m."), std::string::npos) << left << " is left behind";
    }
  }
}

TEST_F(ParallelRecipe, AFailingRunLeavesNoOutput) {
  const RunResult r =
      run(scratch.path("missing.mp4"), scratch.path("out.y4m"), "Vantrell(99, 110, 82, 24, 14)", 5);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot count the frames"), std::string::npos) << r.err;
  // recipe.sh was put there by SetUp; the failed run may add neither the output nor a part of it.
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"recipe.sh"});
}

// Needs no GNU parallel, so it stands outside the fixture and still runs where the recipe is
// skipped. Without -i the program filters a clip of its own, 640x360 at 25 frames a second, as the
// expected header shows.
TEST(StreamParts, HeaderAndFramesWrittenApartJoinIntoOneRun) {
  ScratchDir scratch;
  const std::string script = "Vantrell(99, 110, 82, 24, 14)";
  const std::string whole = scratch.path("whole.y4m"), header = scratch.path("header.y4m"),
                    frames = scratch.path("frames.y4m");
  ASSERT_EQ(runVantrell({"--end", "3", "-o", whole, script}, scratch).status, 0);
  ASSERT_EQ(runVantrell({"--header-only", "-o", header, script}, scratch).status, 0);
  ASSERT_EQ(runVantrell({"--end", "3", "--no-header", "-o", frames, script}, scratch).status, 0);
  std::vector<uint8_t> joined = readFile(header);
  const std::vector<uint8_t> body = readFile(frames);
  EXPECT_EQ(std::string(joined.begin(), joined.end()),
            "YUV4MPEG2 W640 H360 F25:1 Ip A1:1 C420jpeg\n");
  EXPECT_EQ(std::string(body.begin(), body.begin() + 6), "FRAME\n");
  joined.insert(joined.end(), body.begin(), body.end());
  EXPECT_TRUE(joined == readFile(whole));

  struct Refused {
    std::vector<std::string> args;
    const char* message;
  };
  // The whole of standard error is compared with the message and one newline, so a second line of
  // output would fail the test as well.
  const Refused refused[] = {
      {{"--no-header", script}, "vantrell: --no-header needs -o"},
      {{"--header-only", script}, "vantrell: --header-only needs -o"},
      {{"--no-header", "--header-only", "-o", frames, script},
       "vantrell: --no-header and --header-only exclude each other"},
      {{"--header-only", "--png", "1:x.png", "-o", frames, script},
       "vantrell: --header-only writes no frames; --png cannot go with it"},
  };
  for (const Refused& r : refused) {
    const RunResult result = runVantrell(r.args, scratch);
    EXPECT_EQ(result.status, 2) << r.message;
    EXPECT_EQ(result.err, std::string(r.message) + "\n");
  }
}

}  // namespace
}  // namespace vantrell::testing
