/*
 * Keeps the key functions in one table, built on first use and constant afterwards, and answers
 * every lookup by scanning it in order. The pointers returned lead into that table, so callers
 * neither free them nor outlive static storage with them. Two helpers beside it reduce an argument
 * to its effective value.
 */
#include "analysis/key_functions.h"

#include <algorithm>

namespace vantrell::analysis {

const std::vector<KeyFunction>& keyFunctions() {
  static const std::vector<KeyArgumentSpec> yuv = {{"Y", KeyArgument::kKeyComponent},
                                                   {"U", KeyArgument::kKeyComponent},
                                                   {"V", KeyArgument::kKeyComponent},
                                                   {"luma", KeyArgument::kTolerance},
                                                   {"chroma", KeyArgument::kTolerance}};
  static const std::vector<KeyArgumentSpec> rgb = {{"colour", KeyArgument::kColour},
                                                   {"luma", KeyArgument::kTolerance},
                                                   {"chroma", KeyArgument::kTolerance}};
  // Each row copies its argument list. Row order sets the order of keyFunctionNames, and otherForm
  // must match another row's name for keyFunctionNamed to find it.
  static const std::vector<KeyFunction> table = {
      {"Vantrell", "ciiiii", KeyKind::kMask, KeyForm::kYuv, yuv, nullptr},
      {"Osmerin", "ciiiii", KeyKind::kSnap, KeyForm::kYuv, yuv, "RGBOsmerin"},
      {"RGBOsmerin", "ciii", KeyKind::kSnap, KeyForm::kRgb, rgb, "Osmerin"},
  };
  return table;
}

const KeyFunction* keyFunctionNamed(const std::string& name) {
  for (const KeyFunction& f : keyFunctions()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

const KeyFunction* keyFunctionOf(KeyKind kind, KeyForm form) {
  for (const KeyFunction& f : keyFunctions()) {
    if (f.kind == kind && f.form == form) return &f;
  }
  return nullptr;
}

std::string keyFunctionNames() {
  const std::vector<KeyFunction>& all = keyFunctions();
  std::string text;
  for (size_t i = 0; i < all.size(); ++i) {
    // With three names, i = 1 adds ", " and i = 2, the last, adds " or ".
    if (i > 0) text += i + 1 == all.size() ? " or " : ", ";
    text += all[i].name;
  }
  return text;
}

int keyComponentUsed(int value) {
  // 300 becomes 44 and -1 becomes 255.
  return value & 255;
}

int toleranceUsed(int value) {
  // -5 becomes 0 and 300 becomes 256.
  return std::clamp(value, 0, kToleranceMatchingAll);
}

}  // namespace vantrell::analysis
