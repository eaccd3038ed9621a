/*
 * Builds the JSON answers from analysis results and turns them into text. The builders hold no
 * state and nest: a key starts from its Y, U and V object and may gain colour fields, so the order
 * of the calls is the order of the fields.
 */
#include "tools/vantrell/preview/answers.h"

#include <cstdio>
#include <string>

namespace vantrell::tool::preview {

std::string sixPlacesText(double share) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", share);
  return buf;
}

double sixPlaces(double share) {
  // Rounding goes through the text so that number and header agree: 2/3 becomes "0.666667", then
  // 0.666667.
  return std::stod(sixPlacesText(share));
}

Json callsJson(const std::vector<script::Call>& calls) {
  Json out = Json::array();
  for (const script::Call& c : calls) out.push_back({{"name", c.name}, {"args", c.args}});
  return out;
}

Json statsJson(const analysis::RegionStats& s) {
  const auto channel = [](const analysis::ChannelStats& c) {
    return Json{{"min", c.min}, {"p1", c.p1}, {"median", c.median}, {"p99", c.p99}, {"max", c.max}};
  };
  return {{"y", channel(s.y)}, {"u", channel(s.u)}, {"v", channel(s.v)}, {"pixels", s.pixels}};
}

Json yuvJson(int y, int u, int v) {
  return {{"y", y}, {"u", u}, {"v", v}};
}

void addRgb(Json& out, int y, int u, int v, const analysis::RgbConverter& convert) {
  const analysis::RgbKey k = analysis::rgbForKey(y, u, v, convert);
  out["rgb"] = k.rgb;
  out["rgbExact"] = k.exact;
}

Json keyJson(const analysis::KeyCall& k, const analysis::RgbConverter* convert) {
  Json out = yuvJson(k.y, k.u, k.v);
  out["lumaTolerance"] = k.lumaTolerance;
  out["chromaTolerance"] = k.chromaTolerance;
  // Without a converter the colour fields are left out altogether, not set to null.
  if (convert) addRgb(out, k.y, k.u, k.v, *convert);
  return out;
}

std::string dumpJson(const Json& j) {
  // -1 keeps the text on one line and false leaves non-ASCII characters unescaped; the default
  // error handler would throw on invalid UTF-8.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vantrell::tool::preview
