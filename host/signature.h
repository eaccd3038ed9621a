// The signature vocabulary: one letter per value type, as functions are
// registered ("ciiiii") and as values carry their type. Every message and
// listing that names a type takes its words from here.
#pragma once

#include <string>

#include "plugin/host_interface.h"

namespace vantrell::host {

// True for a letter a registered signature may hold: c clip, i int, b bool,
// f float, s string.
bool isParameterLetter(char letter);

// "clip", "int", ... for a signature letter; "value" for any other.
const char* typeName(char letter);

// "a clip", "an int", ..., "an array" for a value's type letter; "an empty
// value" for any other.
const char* kindName(char letter);

// True when `value` fits a parameter of type `letter` (a clip value holding
// no clip does not fit a clip).
bool accepts(char letter, const AVSValue& value);

// "Vantrell(clip, int, int, int, int, int)"
std::string callForm(const std::string& name, const std::string& params);

// " (signature \"ciiiii\")", as messages about a call end.
std::string signatureNote(const std::string& params);

}  // namespace vantrell::host
