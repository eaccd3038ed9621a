// The plug-in's key functions, in one table that every feature asks instead
// of comparing names: what each one makes (a mask or a snap), the arguments
// it takes after the clip, and the form that takes the same key as one RGB
// colour. What the loaded plug-in can answer itself, that it registers the
// function with this signature, is asked of it (host_bridge.h).
#pragma once

#include <string>
#include <vector>

namespace vantrell::analysis {

// What a call makes of its clip.
enum class KeyKind {
  kMask,  // the mask of the pixels within the tolerances of the key
  kSnap,  // those pixels pulled onto the key
};

// How the key is given.
enum class KeyForm {
  kYuv,  // three arguments: Y, U, V
  kRgb,  // one $RRGGBB colour, converted to Y, U, V by the plug-in
};

// An argument after the clip, as the filters take it.
enum class KeyArgument {
  kKeyComponent,  // keeps its low 8 bits
  kColour,        // converted as it stands, beyond 24 bits too
  kTolerance,     // 0 or less matches no sample, kToleranceMatchingAll or more every sample
};

// A key and a sample differ by 255 at most.
constexpr int kToleranceMatchingAll = 256;

struct KeyArgumentSpec {
  const char* name;  // "Y", "colour", "luma tolerance"...
  KeyArgument kind;
};

struct KeyFunction {
  const char* name;       // as the plug-in registers it
  const char* signature;  // as registered: c for the clip, i for each integer
  KeyKind kind;
  KeyForm form;
  std::vector<KeyArgumentSpec> arguments;  // after the clip
  // The function of the same kind that takes the key in the other form;
  // null when there is none.
  const char* otherForm;

  // The place of the luma tolerance among the arguments; the chroma
  // tolerance follows it.
  size_t firstTolerance() const { return form == KeyForm::kRgb ? 1 : 3; }
};

// Every key function, the mask first.
const std::vector<KeyFunction>& keyFunctions();

// The table's function of this registered name, exactly; null for any other.
const KeyFunction* keyFunctionNamed(const std::string& name);

// The table's function of the kind and form; every pair but a mask from
// RGB has one.
const KeyFunction* keyFunctionOf(KeyKind kind, KeyForm form);

// The names, as a sentence lists them: "Vantrell, Osmerin or RGBOsmerin".
std::string keyFunctionNames();

// What the filters use for an argument's value.
int keyComponentUsed(int value);
int toleranceUsed(int value);

}  // namespace vantrell::analysis
