/*
 * Checks how script text becomes a filter chain, in two stages. parseScript turns the text into a
 * list of calls, with their names, integer arguments and columns, and applyScript then invokes
 * those calls in order on a source clip through the loaded plug-in. Both stages report failure as
 * a ScriptError, whose column tells the user where in the text to look. One helper builds the long
 * chains for the limit on calls and for the small-stack test, so both work on scripts of the same
 * shape.
 */
#include "script/script_parser.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "host/memory_clip.h"

namespace vantrell::script {
namespace {

// Columns count characters from 1 over the whole text, and a line break counts as one character
// without starting again. In the spaced-out case a space and a tab put RGBOsmerin at 3, and
// Vantrell, after the line break, is at 37.
struct GoodCase {
  const char* text;
  std::vector<Call> calls;  // columns checked too
};

TEST(ScriptParser, ReadsChainsOfIntegerCalls) {
  const GoodCase cases[] = {
      {"Osmerin(81, 90, 240, 20, 10)", {{"Osmerin", {81, 90, 240, 20, 10}, 1}}},
      {"Osmerin(81,90,240,20,10).Vantrell(81, 90, 240, 20, 10)",
       {{"Osmerin", {81, 90, 240, 20, 10}, 1}, {"Vantrell", {81, 90, 240, 20, 10}, 26}}},
      {" \tRGBOsmerin ( $00B140 ,30, 20 )\n . Vantrell(1,2,3,4,5) ",
       {{"RGBOsmerin", {0x00B140, 30, 20}, 3}, {"Vantrell", {1, 2, 3, 4, 5}, 37}}},
      {"F(0xff0000, 0XAbC, $0, -$10, +0x7FFFFFFF)",
       {{"F", {0xFF0000, 0xABC, 0, -16, INT32_MAX}, 1}}},
      {"F(-2147483648, 2147483647, +7, -0, 007)", {{"F", {INT32_MIN, INT32_MAX, 7, 0, 7}, 1}}},
      // An unsigned hex integer is a 32-bit pattern.
      {"F($FFFFFFFF, 0x80000000, -$80000000)", {{"F", {-1, INT32_MIN, INT32_MIN}, 1}}},
      {"_f2()", {{"_f2", {}, 1}}},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<Call> got = parseScript(c.text);
    // Must stop the test on a mismatch, since the loop indexes the expected calls by the length of
    // the parsed list and would read past their end.
    ASSERT_EQ(got.size(), c.calls.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.calls[i].name);
      EXPECT_EQ(got[i].args, c.calls[i].args);
      EXPECT_EQ(got[i].column, c.calls[i].column);
    }
  }
}

// The message is a part to be found in the error, not the whole of it, so a case may leave out a
// tail. The tests of applyScript use this type too.
struct BadCase {
  const char* text;
  int column;
  const char* message;
};

TEST(ScriptParser, RejectsWithColumnAndReason) {
  // The column is that of the offending token's first character, sign included: in "Osmerin(1,
  // -2147483649)" the minus is at 12. Where the script ends early it is one past the last
  // character, so three spaces give 4. A sign turns a hex integer from a bit pattern into a
  // magnitude: $80000000 is taken, +$80000000 is one too many, -$80000000 is exactly INT32_MIN and
  // -$80000001 is one below it.
  const BadCase cases[] = {
      {"", 1, "expected a function name, found the end of the script"},
      {"   ", 4, "expected a function name, found the end of the script"},
      {"3Osmerin(1)", 1, "expected a function name, found '3'"},
      {"Osmerin", 8, "expected '(' after Osmerin, found the end of the script"},
      {"Osmerin 1", 9, "expected '(' after Osmerin, found '1'"},
      {"Osmerin(1, 2", 13, "expected ',' or ')' in the arguments of Osmerin, found the end"},
      {"Osmerin(1 2)", 11, "expected ',' or ')' in the arguments of Osmerin, found '2'"},
      {"Osmerin(1,,2)", 11, "expected an integer, found ','"},
      {"Osmerin(1,)", 11, "expected an integer, found ')'"},
      {"Osmerin(\"a\")", 9, "expected an integer, found '\"'"},
      {"Osmerin(-)", 9, "expected an integer, found '-'"},
      {"Osmerin($)", 9, "expected hex digits after $"},
      {"Osmerin(0x)", 9, "expected hex digits after 0x"},
      {"Osmerin(1.5)", 9, "arguments are integers, found \"1.5\""},
      {"Osmerin(12ab)", 9, "malformed integer \"12ab\""},
      {"Osmerin($FFG)", 9, "malformed integer \"$FFG\""},
      {"Osmerin(2147483648)", 9, "integer \"2147483648\" is out of the 32-bit range"},
      {"Osmerin(1, -2147483649)", 12, "integer \"-2147483649\" is out of the 32-bit range"},
      {"Osmerin($100000000)", 9, "integer \"$100000000\" is out of the 32-bit range"},
      {"Osmerin(+$80000000)", 9, "integer \"+$80000000\" is out of the 32-bit range"},
      {"Osmerin(-$80000001)", 9, "integer \"-$80000001\" is out of the 32-bit range"},
      {"Osmerin(99999999999999999999999999)", 9, "is out of the 32-bit range"},
      {"Osmerin(1) Vantrell(2)", 12, "expected '.' and another call, found 'V'"},
      {"Osmerin(1).", 12, "expected a function name, found the end of the script"},
      {"Osmerin(1)..Vantrell(1)", 12, "expected a function name, found '.'"},
      {"Osmerin(\x01)", 9, "found byte 0x01"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseScript(c.text);
      // Reached only if nothing was thrown. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "parsed";
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.column(), c.column);
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
      // Here the match is exact: what() is the message with its column in front, so the two
      // accessors and the printed text cannot drift apart.
      EXPECT_EQ(std::string(e.what()), "column " + std::to_string(c.column) + ": " + e.message());
    }
  }
}

// One call is 27 characters and each further one adds a dot, so n calls take 28n - 1 characters.
// The first call is written unconditionally, so asking for 0 still gives one.
std::string chainOf(size_t calls) {
  std::string text = "Osmerin(100, 61, 199, 5, 5)";
  for (size_t i = 1; i < calls; ++i) text += ".Osmerin(100, 61, 199, 5, 5)";
  return text;
}

TEST(ScriptParser, BoundsTheNumberOfCalls) {
  // 256 calls make 7167 characters. The dot that follows is at column 7168 and the first call too
  // many at 7169, which is the size plus 2 expected below.
  const std::string prefix = chainOf(kMaxCalls);
  EXPECT_EQ(parseScript(prefix).size(), kMaxCalls);
  const struct {
    size_t calls;
    const char* message;
  } cases[] = {
      {kMaxCalls + 1, "the script has 257 calls; at most 256 are taken"},
      {70000, "the script has 70000 calls; at most 256 are taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    try {
      // The message names the full count, 70000 as well as 257, so the parser has to go on
      // counting after the limit is passed instead of stopping at call 257.
      parseScript(chainOf(c.calls));
      ADD_FAILURE() << "parsed";
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.message(), c.message);
      // At the first call past the limit.
      EXPECT_EQ(e.column(), static_cast<int>(prefix.size()) + 2);
    }
  }
  // A syntax error past the limit is still told as such.
  try {
    // The chain has 300 good calls before the broken one. Syntax is therefore judged over the
    // whole text before the limit is reported.
    parseScript(chainOf(300) + ".Vantrell(1,");
    ADD_FAILURE() << "parsed";
  } catch (const ScriptError& e) {
    EXPECT_NE(e.message().find("expected an integer"), std::string::npos) << e.message();
  }
}

// Runs `work` on a thread with a stack of `bytes`.
void onStackOf(size_t bytes, const std::function<void()>& work) {
  // The ASSERT macros return from this helper only, so a failed setup leaves the work undone and
  // the caller goes on to compare an empty result.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // Captures nothing, so that it converts to the plain function pointer pthread_create wants; the
  // work travels through the void pointer instead.
  auto run = [](void* w) -> void* {
    (*static_cast<const std::function<void()>*>(w))();
    return nullptr;
  };
  // The const_cast only gets the pointer through the void* parameter; the lambda casts it back to
  // const before calling.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  // The thread uses the caller's function object and whatever that captured by reference, so it
  // has to end before this returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The longest chain taken pulls its frame on an eighth of the stack the
// preview renders on, with room to spare.
TEST(ApplyScript, TheLongestChainPullsAFrameOnASmallStack) {
  host::HostEnvironment env;
  env.LoadPlugin(VANTRELL_PLUGIN_PATH);
  // One 2x2 I420 frame: four luma bytes and one byte for each chroma plane, near the key 100, 61,
  // 199 that the chain uses.
  const PClip source =
      new host::MemoryClip(host::makeVideoInfo(VideoInfo::CS_I420, 2, 2, 1), [](int) {
        return host::PlaneData{{100, 103, 40, 101}, {60}, {200}};
      });
  // The chain is built on the test's own stack; only the frame pull and the reading of its planes
  // run on the small one.
  const PClip clip = applyScript(env, source, parseScript(chainOf(kMaxCalls)));
  host::PlaneData got;
  // 1 MiB over 256 calls comes to 4096 bytes a call, so a large local buffer in a filter's
  // GetFrame could overflow it.
  onStackOf(1u << 20,
            [&] { got = host::readPlanes(clip->GetFrame(0, &env), clip->GetVideoInfo()); });
  // The snap to the key holds whatever the number of times it is made.
  EXPECT_EQ(got.y, (std::vector<uint8_t>{100, 100, 40, 100}));
}

// Calls that read well but do not fit the plug-in's registry.
TEST(ApplyScript, ReportsRegistryErrorsAtTheCall) {
  host::HostEnvironment env;
  env.LoadPlugin(VANTRELL_PLUGIN_PATH);
  // The pixel values don't matter here, as these scripts are refused over names and argument
  // counts. The sizes must still fit 4x2 I420: 8 luma bytes and 2 in each chroma plane.
  const PClip source =
      new host::MemoryClip(host::makeVideoInfo(VideoInfo::CS_I420, 4, 2, 1), [](int) {
        return host::PlaneData{std::vector<uint8_t>(8), std::vector<uint8_t>(2),
                               std::vector<uint8_t>(2)};
      });
  // The column is where the failing call's name starts, not where an argument is. In the second
  // case the first call is valid, and the error points past it to Vantrell at 25.
  const BadCase cases[] = {
      {"Foo(1)", 1, "unknown function \"Foo\"; known: Vantrell, Osmerin, RGBOsmerin"},
      {"Osmerin(1, 2, 3, 4, 5). Vantrell(1, 2)", 25,
       "Vantrell(clip, int, int, int, int, int) takes 5 arguments after the clip, got 2 "
       "(signature \"ciiiii\")"},
      {"RGBOsmerin()", 1,
       "RGBOsmerin(clip, int, int, int) takes 3 arguments after the clip, got 0"},
      {"RGBOsmerin($FF, 1, 2, 3)", 1, "takes 3 arguments after the clip, got 4"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      applyScript(env, source, parseScript(c.text));
      ADD_FAILURE() << "applied";
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.column(), c.column);
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
  }
}

TEST(ApplyScript, ChainsCallsInOrder) {
  host::HostEnvironment env;
  env.LoadPlugin(VANTRELL_PLUGIN_PATH);
  // Two pixels on the key; the snap makes the block exact, then the mask
  // with tolerance 1 accepts only exact key pixels.
  const PClip source =
      new host::MemoryClip(host::makeVideoInfo(VideoInfo::CS_I420, 2, 2, 1), [](int) {
        return host::PlaneData{{100, 103, 40, 101}, {60}, {200}};
      });
  // Luma 103 and 101 lie 3 and 1 from the key's 100, within the tolerance of 5, and become 100. 40
  // is 60 away and stays.
  const PClip snapped = applyScript(env, source, parseScript("Osmerin(100, 61, 199, 5, 5)"));
  // The mask's second byte tells the order: on the snapped 100 it is 255, whereas a mask taken
  // from the source would meet 103 there, outside its tolerance of 1.
  const PClip masked = applyScript(
      env, source, parseScript("Osmerin(100, 61, 199, 5, 5).Vantrell(100, 61, 199, 1, 1)"));
  const host::PlaneData s = host::readPlanes(snapped->GetFrame(0, &env), snapped->GetVideoInfo());
  const host::PlaneData m = host::readPlanes(masked->GetFrame(0, &env), masked->GetVideoInfo());
  EXPECT_EQ(s.y, (std::vector<uint8_t>{100, 100, 40, 100}));
  EXPECT_EQ(m.y, (std::vector<uint8_t>{255, 255, 0, 255}));
}

}  // namespace
}  // namespace vantrell::script
