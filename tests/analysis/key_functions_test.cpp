// The table of key functions against the built plug-in: what it says of
// each function is what the plug-in registers and does.
#include "analysis/key_functions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "analysis/host_bridge.h"
#include "host/memory_clip.h"

namespace vantrell::analysis {
namespace {

// GoogleTest builds a new fixture for each test, so each one loads the plug-in into its own
// environment and no registration carries over.
class KeyFunctions : public ::testing::Test {
 protected:
  void SetUp() override { env.LoadPlugin(VANTRELL_PLUGIN_PATH); }
  host::HostEnvironment env;
};

TEST_F(KeyFunctions, EveryEntryIsRegisteredByThePluginWithItsSignature) {
  ASSERT_EQ(keyFunctions().size(), 3u);
  for (const KeyFunction& f : keyFunctions()) {
    SCOPED_TRACE(f.name);
    const host::FunctionEntry* entry = env.FindFunction(f.name);
    // Stops the test here, since the checks below dereference the entry.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->params, f.signature);
    // The extra parameter is the clip, which leads each call and has no row in the table's
    // arguments.
    EXPECT_EQ(entry->params.size(), f.arguments.size() + 1);
    // Compares addresses, not contents: lookups must hand back the table's own element, so the
    // table may not be rebuilt or copied between calls.
    EXPECT_EQ(findKeyFunction(env, f.name), &f);
    std::string lower = f.name;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(findKeyFunction(env, lower), &f);
    EXPECT_EQ(keyFunctionOf(f.kind, f.form), &f);
    EXPECT_EQ(loadedKeyFunction(env, f.kind, f.form), &f);
    // A pair of forms must point at each other: same kind, different form, and each naming the
    // other.
    if (f.otherForm) {
      const KeyFunction* other = keyFunctionNamed(f.otherForm);
      ASSERT_NE(other, nullptr);
      EXPECT_EQ(other->kind, f.kind);
      EXPECT_NE(other->form, f.form);
      EXPECT_STREQ(other->otherForm, f.name);
    }
  }
  EXPECT_EQ(keyFunctionOf(KeyKind::kMask, KeyForm::kRgb), nullptr);
  EXPECT_EQ(keyFunctionNames(), "Vantrell, Osmerin or RGBOsmerin");
}

AVSValue AVSC_CC Same(AVSValue args, void*, IScriptEnvironment*) {
  return args[0];
}

// A function of a key function's name but another signature is not that
// key function: the loaded plug-in's answer holds over the table's name.
TEST(KeyFunctionsOfAnotherPlugin, ANameWithAnotherSignatureIsNoKeyFunction) {
  // No plug-in is loaded here, so the environment gets "Vantrell" only from the next line, with a
  // clip and a single integer as parameters.
  host::HostEnvironment env;
  env.AddFunction("Vantrell", "ci", Same, nullptr);
  EXPECT_EQ(findKeyFunction(env, "Vantrell"), nullptr);
  EXPECT_EQ(loadedKeyFunction(env, KeyKind::kMask, KeyForm::kYuv), nullptr);
  // This name is in the table but was not added above, so the table alone is not enough for a
  // match.
  EXPECT_EQ(findKeyFunction(env, "Osmerin"), nullptr);
  EXPECT_FALSE(keyFunctionCall(env, "Vantrell", {1}, nullptr));
}

// The values the table says the filters use act as the values written: the
// same mask, and the same snap, from the plug-in itself.
TEST_F(KeyFunctions, TheValuesUsedActAsTheValuesWritten) {
  // Key components keep their low byte: 300 - 256 = 44, and -1 wraps to 255. Tolerances are
  // limited instead of wrapped, so -5 becomes 0.
  EXPECT_EQ(keyComponentUsed(300), 44);
  EXPECT_EQ(keyComponentUsed(-1), 255);
  EXPECT_EQ(toleranceUsed(-5), 0);
  EXPECT_EQ(toleranceUsed(17), 17);
  EXPECT_EQ(toleranceUsed(INT_MAX), kToleranceMatchingAll);

  const int w = 32, h = 16;
  // A fixed seed gives the same planes on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  host::PlaneData planes;
  for (int i = 0; i < w * h; ++i) planes.y.push_back(static_cast<uint8_t>(rng()));
  // I420 halves chroma in both directions: 16 x 8 = 128 samples per plane, a quarter of the 512
  // luma samples.
  for (int i = 0; i < w * h / 4; ++i) {
    planes.u.push_back(static_cast<uint8_t>(rng()));
    planes.v.push_back(static_cast<uint8_t>(rng()));
  }
  const PClip clip = new host::MemoryClip(host::makeVideoInfo(VideoInfo::CS_I420, w, h, 1),
                                          [planes](int) { return planes; });
  const auto bytes = [&](const char* function, const std::vector<int>& args) {
    std::vector<AVSValue> call{clip};
    for (int a : args) call.push_back(a);
    const PVideoFrame f = env.Invoke(function, call).AsClip()->GetFrame(0, &env);
    std::vector<uint8_t> all;
    for (const int p : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      // Steps by pitch but copies only the row size, so padding bytes, whose content is arbitrary,
      // stay out of the comparison.
      for (int r = 0; r < f->GetHeight(p); ++r) {
        const uint8_t* row = f->GetReadPtr(p) + r * f->GetPitch(p);
        all.insert(all.end(), row, row + f->GetRowSize(p));
      }
    }
    return all;
  };
  // In the first row the components 300, -200 and 511 become 44, 56 and 255; in the last, -1 and
  // 256 become 255 and 0.
  const std::vector<std::vector<int>> written = {
      {300, -200, 511, 90, 60}, {128, 128, 128, -3, 300}, {-1, 256, 100, INT_MAX, INT_MIN}};
  for (const KeyFunction* f : {keyFunctionNamed("Vantrell"), keyFunctionNamed("Osmerin")}) {
    for (const std::vector<int>& args : written) {
      SCOPED_TRACE(std::string(f->name) + " " + std::to_string(args[0]));
      std::vector<int> used;
      for (size_t a = 0; a < args.size(); ++a) {
        // The table's argument kind picks the rule, so its order must match the order in which the
        // filter takes its integers.
        used.push_back(f->arguments[a].kind == KeyArgument::kTolerance ? toleranceUsed(args[a])
                                                                       : keyComponentUsed(args[a]));
      }
      EXPECT_TRUE(bytes(f->name, args) == bytes(f->name, used));
      // Receives the values as written, yet its key must already hold the used ones: 300 goes in
      // and key.y is 44.
      const std::optional<KeyFunctionCall> k = keyFunctionCall(env, f->name, args, nullptr);
      ASSERT_TRUE(k);
      EXPECT_EQ(k->key.y, used[0]);
      EXPECT_EQ(k->key.v, used[2]);
    }
  }
}

}  // namespace
}  // namespace vantrell::analysis
