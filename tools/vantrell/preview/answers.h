// What the routes answer about frames and keys, as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis/key_analysis.h"
#include "script/script_parser.h"

namespace vantrell::tool::preview {

// In the order the fields are set, as the page reads them.
using Json = nlohmann::ordered_json;

// A share to the six places the page and the X-Keyed-Fraction header show.
double sixPlaces(double share);
std::string sixPlacesText(double share);

Json callsJson(const std::vector<script::Call>& calls);
Json statsJson(const analysis::RegionStats& s);
Json yuvJson(int y, int u, int v);
// The key's Y, U and V first, as a picked point's, then its tolerances and,
// when `convert` is given, its RGB colour.
Json keyJson(const analysis::KeyCall& k, const analysis::RgbConverter* convert);
// Adds the RGB colour of a key to `out`.
void addRgb(Json& out, int y, int u, int v, const analysis::RgbConverter& convert);

// The answers' own form: UTF-8, with bytes that are not (a file name can
// hold any) as U+FFFD.
std::string dumpJson(const Json& j);

}  // namespace vantrell::tool::preview
