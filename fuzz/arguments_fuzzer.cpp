// The host's argument checks, from fuzzed calls: a function name and a list
// of values of every kind. The plug-in's factories read their arguments
// without checking, so the host must let through exactly the calls that fit
// the registered signature; this harness knows the three signatures itself
// and holds the host to them. An accepted call must give a clip whose first
// frame comes out, or fails with the filter's own format error.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_support.h"

namespace {

using vantrell::fuzz::expectOneLine;
using vantrell::fuzz::finding;

using vantrell::fuzz::Input;

struct Known {
  const char* name;
  const char* params;
  const char* formatError;
};
constexpr Known kKnown[] = {
    {"Vantrell", "ciiiii", "Vantrell requires YV12."},
    {"Osmerin", "ciiiii", "Osmerin requires YV12."},
    {"RGBOsmerin", "ciii", "Osmerin requires YV12."},
};

const Known* lookUp(const std::string& name) {
  for (const Known& k : kKnown) {
    if (strcasecmp(k.name, name.c_str()) == 0 && std::strlen(k.name) == name.size()) return &k;
  }
  return nullptr;
}

std::string pickName(Input& in) {
  static const char* const kNames[] = {"Vantrell",   "Osmerin",  "RGBOsmerin", "vANTRELL",
                                       "rgbosmerin", "Osmerin2", "",           "Vantrel"};
  const uint8_t pick = in.byte();
  if (pick < 224) return kNames[pick % 8];
  // Any bytes: the host escapes what cannot stand in a one-line message.
  std::string raw;
  for (int n = pick % 12; n > 0; --n) raw += static_cast<char>(in.byte());
  return raw;
}

AVSValue pickValue(Input& in) {
  static const AVSValue kArray[2] = {AVSValue(1), AVSValue(2)};
  static const char* const kStrings[] = {"", "Vantrell", "0xFF0000", "\xff\xfe"};
  switch (in.byte() % 10) {
    case 0:
    case 1: return vantrell::fuzz::smallSource();
    case 2: return vantrell::fuzz::smallSource(VideoInfo::CS_BGR32);
    case 3: return PClip();  // a clip value holding no clip
    case 4:
    case 5: return static_cast<int>(in.word());
    case 6: return (in.byte() & 1) != 0;
    case 7: {
      const uint32_t bits = in.word();
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case 8: return kStrings[in.byte() % 4];
    default: return (in.byte() & 1) ? AVSValue(kArray, 2) : AVSValue();
  }
}

bool fits(char letter, const AVSValue& v) {
  switch (letter) {
    case 'c': return v.IsClip() && v.AsClip();
    case 'i': return v.IsInt();
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  auto& env = vantrell::fuzz::pluginHost();
  const std::string name = pickName(in);
  std::vector<AVSValue> args;
  for (int n = in.byte() % 9; n > 0; --n) args.push_back(pickValue(in));

  const Known* known = lookUp(name);
  bool expected = known && args.size() == std::strlen(known->params);
  for (size_t i = 0; expected && i < args.size(); ++i) expected = fits(known->params[i], args[i]);

  AVSValue result;
  try {
    result = env.Invoke(name, args);
  } catch (const AvisynthError& e) {
    expectOneLine("AvisynthError", e.msg());
    if (expected) finding("a call that fits the signature was refused: " + std::string(e.msg()));
    return 0;
  }
  if (!expected) finding("a call that does not fit the signature reached " + name);
  if (!result.IsClip() || !result.AsClip()) finding(name + " gave no clip");

  const PClip clip = result.AsClip();
  const bool yv12 = args[0].AsClip()->GetVideoInfo().IsYV12();
  try {
    const PVideoFrame frame = clip->GetFrame(0, &env);
    if (!frame) finding(name + " gave an empty frame");
    if (!yv12) finding(name + " filtered a clip that is not YV12");
  } catch (const AvisynthError& e) {
    if (yv12 || std::string(e.msg()) != known->formatError) {
      finding(name + " failed at frame 0 with: " + e.msg());
    }
  }
  return 0;
}
