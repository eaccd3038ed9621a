// The notes on values the filters take only in part: what each says the
// filter uses, checked against the loaded plug-in, and the program saying
// them once.
#include "tools/vantrell/value_notes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/host_bridge.h"
#include "host/host_environment.h"
#include "host/memory_clip.h"
#include "script/script_parser.h"
#include "tool_test_support.h"

namespace vantrell {
namespace {

using tool::ValueNote;
using tool::valueNotes;

// What a note must hold. call and argument count from 0, while the text numbers calls from 1: call
// 1 here reads "(call 2)".
struct Expected {
  size_t call, argument;
  int value, used;
  std::string text;
};

class ValueNotes : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one loads the plug-in into a host of
  // its own.
  void SetUp() override { env.LoadPlugin(VANTRELL_PLUGIN_PATH); }

  std::vector<ValueNote> notesOf(const std::string& script) {
    // The script is parsed but not applied, so no clip is needed to ask for its notes.
    return valueNotes(env, script::parseScript(script));
  }

  host::HostEnvironment env;
};

TEST_F(ValueNotes, SayWhatTheFilterUsesAtTheEdges) {
  // The low 8 bits of 311 are 311 - 256 = 55. Negative keys wrap the same way: -1 gives 255 and
  // -256 gives 0.
  const std::string keepsBits = " (a key keeps only the low 8 bits of its value)";
  struct Case {
    const char* script;
    std::vector<Expected> notes;
  };
  // Keys from 0 to 255 and tolerances from 0 to 256 raise no note. Keys outside wrap, while
  // tolerances are held to the nearer end: -1 becomes 0 and 257 becomes 256. A colour outside 24
  // bits is neither wrapped nor held, so its used value is a $RRGGBB colour with the same key, or
  // the nearest where none has it. The lower-case vantrell shows that the case of a name does not
  // matter. The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int.
  const Case cases[] = {
      // Every value the filters take as written.
      {"Vantrell(0, 255, 128, 0, 256)", {}},
      {"Osmerin(255, 0, 0, 255, 1)", {}},
      {"RGBOsmerin($FFFFFF, 256, 0).RGBOsmerin(0, 1, 255)", {}},
      // Calls the host refuses, or of no key function, say nothing.
      {"Vantrell(300, 2, 3, 4)", {}},
      {"Other(300, -1, 3, 4, 5)", {}},
      {"Vantrell(96, 311, 92, 47, 18)",
       {{0, 1, 311, 55, "Vantrell (call 1): key U 311 is used as 55" + keepsBits}}},
      {"vantrell(256, -1, -256, 20, 10)",
       {{0, 0, 256, 0, "Vantrell (call 1): key Y 256 is used as 0" + keepsBits},
        {0, 1, -1, 255, "Vantrell (call 1): key U -1 is used as 255" + keepsBits},
        {0, 2, -256, 0, "Vantrell (call 1): key V -256 is used as 0" + keepsBits}}},
      {"Vantrell(1, 2, 3, -1, 257)",
       {{0, 3, -1, 0,
         "Vantrell (call 1): luma tolerance -1 is used as 0, which matches no sample, so the "
         "mask is all 0"},
        {0, 4, 257, 256,
         "Vantrell (call 1): chroma tolerance 257 is used as 256, which matches every sample"}}},
      {"Vantrell(1, 2, 3, 4, 5).Osmerin(1, 2, $1FF, -2147483648, 2147483647)",
       {{1, 2, 511, 255, "Osmerin (call 2): key V 511 is used as 255" + keepsBits},
        {1, 3, -2147483647 - 1, 0,
         "Osmerin (call 2): luma tolerance -2147483648 is used as 0, which matches no sample, so "
         "the call changes no pixel"},
        {1, 4, 2147483647, 256,
         "Osmerin (call 2): chroma tolerance 2147483647 is used as 256, which matches every "
         "sample"}}},
      {"RGBOsmerin($2E80422, 47, 18)",
       {{0, 0, 0x2E80422, 0xFFB420,
         "RGBOsmerin (call 1): colour $2E80422 is outside $000000-$FFFFFF, and the filter does "
         "not cut it to 24 bits: it converts it to the key Y 229, U 18, V 255, which no $RRGGBB "
         "colour gives (the nearest: $FFB420)"}}},
      {"RGBOsmerin(-1, -5, 1000)",
       {{0, 0, -1, 0,
         "RGBOsmerin (call 1): colour -1 ($FFFFFFFF) is outside $000000-$FFFFFF, and the filter "
         "does not cut it to 24 bits: it converts it to the key Y 0, U 128, V 128, as $000000 "
         "does"},
        {0, 1, -5, 0,
         "RGBOsmerin (call 1): luma tolerance -5 is used as 0, which matches no sample, so the "
         "call changes no pixel"},
        {0, 2, 1000, 256,
         "RGBOsmerin (call 1): chroma tolerance 1000 is used as 256, which matches every "
         "sample"}}},
      {"RGBOsmerin($1000000, 10, 10)",
       {{0, 0, 0x1000000, 0xFF0101,
         "RGBOsmerin (call 1): colour $1000000 is outside $000000-$FFFFFF, and the filter does "
         "not cut it to 24 bits: it converts it to the key Y 77, U 85, V 255, as $FF0101 "
         "does"}}},
  };
  for (const Case& c : cases) {
    // Names the script in each failure below, as the checks themselves show just the values.
    SCOPED_TRACE(c.script);
    const std::vector<ValueNote> got = notesOf(c.script);
    // Fatal, because the loop goes by the size of got and indexes c.notes with it.
    ASSERT_EQ(got.size(), c.notes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].call, c.notes[i].call);
      EXPECT_EQ(got[i].argument, c.notes[i].argument);
      EXPECT_EQ(got[i].value, c.notes[i].value);
      EXPECT_EQ(got[i].used, c.notes[i].used);
      EXPECT_EQ(got[i].text, c.notes[i].text);
    }
  }
}

// The plug-in itself: a call with the noted values gives the frame the same
// call with the used ones gives.
TEST_F(ValueNotes, TheUsedValuesActAsTheWrittenOnes) {
  std::vector<uint8_t> y(64 * 32), u(32 * 16), v(32 * 16);
  // 7 is odd, so 256 samples in a row take all 256 values once before repeating. Whatever luma key
  // and tolerance a script has, there are samples on which a wrong one can show.
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < u.size(); ++i) {
    u[i] = static_cast<uint8_t>(i * 3);
    // The subtraction goes below zero from i = 52 on, but wraps without harm: the cast keeps the
    // low 8 bits, so 255 - 260 gives 251. The steps of 3 and 5 take U and V through all values
    // too, in different orders.
    v[i] = static_cast<uint8_t>(255 - i * 5);
  }
  // The frame maker refers to y, u and v and copies them for each frame, so they must outlive the
  // clip. They do, being declared before it.
  const PClip source = new host::MemoryClip(host::makeVideoInfo(VideoInfo::CS_YV12, 64, 32, 1),
                                            [&](int) { return host::PlaneData{y, u, v}; });
  // Made once from the plug-in and handed to valueNotes for all the scripts, while notesOf leaves
  // that argument to its default.
  const analysis::RgbConverter convert = analysis::pluginRgbConverter(env);
  // The first script's notes turn it into Vantrell(44, 56, 255, 40, 0): 300 and 511 lose 256, -200
  // gains 256, and the tolerance -3 becomes 0. The two colours need the converter, as their used
  // values come from the key and not from cutting bits.
  for (const char* text : {"Vantrell(300, -200, 511, 40, -3)", "Vantrell(7, 8, 9, 300, 300)",
                           "Osmerin(-1, 700, 128, 1000, 90)", "RGBOsmerin(-1, 60, 300)",
                           "RGBOsmerin($1000000, 60, 90)"}) {
    SCOPED_TRACE(text);
    const std::vector<script::Call> written = script::parseScript(text);
    std::vector<script::Call> used = written;
    const std::vector<ValueNote> notes = valueNotes(env, written, &convert);
    // Without a note, used would equal written and the comparison below would prove nothing.
    ASSERT_FALSE(notes.empty());
    // Replaces the noted arguments alone, so a value that the filter changes without a note would
    // still differ from what is written and go unseen here.
    for (const ValueNote& n : notes) used[n.call].args[n.argument] = n.used;
    const VideoInfo vi = source->GetVideoInfo();
    // Both frames come from the same source through filter chains built separately, so the
    // arguments are all that differs.
    const host::PlaneData a =
        host::readPlanes(script::applyScript(env, source, written)->GetFrame(0, &env), vi);
    const host::PlaneData b =
        host::readPlanes(script::applyScript(env, source, used)->GetFrame(0, &env), vi);
    EXPECT_EQ(a.y, b.y);
    // A mask's chroma is whatever its new frame held.
    if (written[0].name != "Vantrell") {
      EXPECT_EQ(a.u, b.u);
      EXPECT_EQ(a.v, b.v);
    }
  }
}

TEST_F(ValueNotes, TheProgramSaysEachOnceOnStandardError) {
  testing::ScratchDir scratch;
  const std::string out = scratch.path("out.y4m");
  // Twenty frames or so on four threads give a note said per frame or per thread the chance to
  // show up more than once.
  const testing::RunResult r = testing::runVantrell(
      {"--end", "20", "--threads", "4", "-o", out,
       "Osmerin(1, 2, 3, 4, 5).Vantrell(96, 311, 92, 47, -18)"},
      scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares the whole of standard error, so a repeated note or any other line fails. Osmerin's
  // values are in range and give no note, yet it is counted, which makes Vantrell call 2. The
  // notes follow the order of the arguments.
  EXPECT_EQ(r.err,
            "vantrell: note: Vantrell (call 2): key U 311 is used as 55 (a key keeps only the low 8 "
            "bits of its value)\n"
            "vantrell: note: Vantrell (call 2): chroma tolerance -18 is used as 0, which matches no "
            "sample, so the mask is all 0\n");
  // The ends of the ranges, 255 and 0 for keys and 256 for a tolerance, must leave standard error
  // empty.
  const testing::RunResult quiet =
      testing::runVantrell({"--end", "2", "Vantrell(96, 255, 0, 256, 1)"}, scratch);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  // Said by the other ways to run a script too, once.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--info", "RGBOsmerin(-1, 10, 10)"},
                                             {"--png", "3:" + scratch.path("p.png"),
                                              "RGBOsmerin(-1, 10, 10)"},
                                             {"--sheet", "0:" + scratch.path("s.png"),
                                              "RGBOsmerin(-1, 10, 10)"}}) {
    // The option is what tells the three runs apart, as they share one script.
    SCOPED_TRACE(args[0]);
    const testing::RunResult n = testing::runVantrell(args, scratch);
    EXPECT_EQ(n.status, 0) << n.err;
    // The same text for --info, --png and --sheet, again compared whole, so that a run which says
    // it twice or not at all fails.
    EXPECT_EQ(n.err,
              "vantrell: note: RGBOsmerin (call 1): colour -1 ($FFFFFFFF) is outside "
              "$000000-$FFFFFF, and the filter does not cut it to 24 bits: it converts it to the "
              "key Y 0, U 128, V 128, as $000000 does\n");
  }
}

}  // namespace
}  // namespace vantrell
