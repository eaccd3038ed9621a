/*
 * Maps type letters to words through one table, and checks values against a letter. A lookup gives
 * null for an unknown letter, which its callers turn into a fallback word or false.
 */
#include "host/signature.h"

namespace vantrell::host {
namespace {

struct ValueType {
  char letter;
  const char* type;
  const char* kind;
  bool parameter;  // may stand in a registered signature
};

constexpr ValueType kTypes[] = {
    {'c', "clip", "a clip", true},     {'i', "int", "an int", true},
    {'b', "bool", "a bool", true},     {'f', "float", "a float", true},
    {'s', "string", "a string", true}, {'a', "array", "an array", false},
};

const ValueType* find(char letter) {
  for (const ValueType& t : kTypes) {
    if (t.letter == letter) return &t;
  }
  return nullptr;
}

}  // namespace

bool isParameterLetter(char letter) {
  const ValueType* t = find(letter);
  return t && t->parameter;
}

const char* typeName(char letter) {
  const ValueType* t = find(letter);
  // An array has a table entry but may not be a parameter, so 'a' gives "value" here and "an
  // array" in kindName.
  return t && t->parameter ? t->type : "value";
}

const char* kindName(char letter) {
  const ValueType* t = find(letter);
  return t ? t->kind : "an empty value";
}

bool accepts(char letter, const AVSValue& value) {
  switch (letter) {
    case 'c': return value.IsClip() && value.AsClip();
    case 'i': return value.IsInt();
    case 'b': return value.IsBool();
    case 'f': return value.IsFloat();
    // Any letter other than c, i, b and f is tested as a string, so check it with
    // isParameterLetter first.
    default: return value.IsString();
  }
}

std::string callForm(const std::string& name, const std::string& params) {
  std::string s = name + "(";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) s += ", ";
    s += typeName(params[i]);
  }
  return s + ")";
}

std::string signatureNote(const std::string& params) {
  return " (signature \"" + params + "\")";
}

}  // namespace vantrell::host
