#include "tools/vantrell/key_commands.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "analysis/host_bridge.h"
#include "host/function_clip.h"
#include "host/pixel_type.h"
#include "tools/vantrell/contact_sheet.h"
#include "tools/vantrell/options.h"

namespace vantrell::tool {

namespace {

using analysis::KeyCall;

analysis::Rect parseRect(const std::string& value) {
  int parts[4];
  size_t from = 0;
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    const size_t comma = i < 3 ? value.find(',', from) : value.size();
    const std::optional<int> part = comma == std::string::npos
                                        ? std::nullopt
                                        : wholeNumber(value.substr(from, comma - from), 0, INT_MAX);
    ok = part.has_value();
    if (ok) parts[i] = *part;
    from = comma + 1;
  }
  if (!ok) {
    throw UsageError("--pick needs X,Y,W,H, four whole numbers, e.g. --pick 0,0,64,64; got \"" +
                     value + "\"");
  }
  if (parts[2] == 0 || parts[3] == 0) {
    throw UsageError("--pick " + value + " has no pixels: its width and height must be above 0");
  }
  return analysis::Rect{parts[0], parts[1], parts[2], parts[3]};
}

// Frame n as the filters would see it: the source's own decoded frame.
PVideoFrame sourceFrame(media::SourceClip& source, host::HostEnvironment& env, int n,
                        const std::string& option) {
  const VideoInfo& vi = source.GetVideoInfo();
  if (!vi.IsYV12()) {
    throw std::runtime_error(option + " needs a YV12 or I420 clip; the input is " +
                             host::pixelTypeName(vi));
  }
  if (!source.hasFrame(n)) {
    throw UsageError(option + " frame " + std::to_string(n) + " is past the end of the clip (" +
                     std::to_string(media::framesUpTo(source, n)) + " frames)");
  }
  return source.GetFrame(n, &env);
}

void printChannel(const char* name, const analysis::ChannelStats& s) {
  std::printf("  %s %5d %5d %7d %5d %5d\n", name, s.min, s.p1, s.median, s.p99, s.max);
}

void printStats(const analysis::RegionStats& s) {
  std::printf("     min    p1  median   p99   max\n");
  printChannel("Y", s.y);
  printChannel("U", s.u);
  printChannel("V", s.v);
}

// The calls, the mask call last, so that `tail -n 1` gives it alone.
void printCalls(const KeyCall& call, host::HostEnvironment& env) {
  const analysis::RgbConverter convert = analysis::pluginRgbConverter(env);
  const analysis::RgbKey rgb = analysis::rgbForKey(call.y, call.u, call.v, convert);
  std::printf("%s\n", analysis::snapCallText(call).c_str());
  if (rgb.exact) {
    std::printf("%s\n", analysis::rgbSnapCallText(rgb, call).c_str());
  } else {
    const std::array<int, 3> got = convert(rgb.rgb);
    std::printf(
        "%s  (no RGB colour converts to %d, %d, %d exactly; the nearest gives %d, %d, %d)\n",
        analysis::rgbSnapCallText(rgb, call).c_str(), call.y, call.u, call.v, got[0], got[1],
        got[2]);
  }
  std::printf("%s\n", analysis::maskCallText(call).c_str());
}

// A call the sheet is drawn around: the mask's, or the script's snap.
struct SheetCall {
  KeyCall key;
  std::string function = "Vantrell";  // "Vantrell", "Osmerin" or "RGBOsmerin"
  int rgb = 0;                        // RGBOsmerin's colour
};

// The script's last call of a key function.
bool callOfScript(const std::vector<script::Call>& calls, host::HostEnvironment& env,
                  SheetCall* out) {
  const analysis::RgbConverter convert = analysis::pluginRgbConverter(env);
  for (auto c = calls.rbegin(); c != calls.rend(); ++c) {
    if (const auto k = analysis::keyFunctionCall(env, c->name, c->args, &convert)) {
      *out = SheetCall{k->key, k->function, k->rgb};
      return true;
    }
  }
  return false;
}

int scaled(int tolerance, double factor) {
  return std::max(1, static_cast<int>(std::lround(tolerance * factor)));
}

std::string sheetCallText(const SheetCall& call) {
  if (call.function == "Osmerin") return analysis::snapCallText(call.key);
  if (call.function == "RGBOsmerin") {
    return analysis::rgbSnapCallText(analysis::RgbKey{static_cast<std::uint32_t>(call.rgb), true},
                                     call.key);
  }
  return analysis::maskCallText(call.key);
}

// Each tile under the call's own function; the fraction keyed is the mask's
// under the same key and tolerances, which is what a snap pulls onto the key.
void writeSheet(const SheetRequest& sheet, const SheetCall& call, host::HostEnvironment& env,
                media::SourceClip& source, const PVideoFrame& frame,
                const std::vector<media::FileIdentity>& intact) {
  const PClip held = new host::FunctionClip(source.GetVideoInfo(), [frame](int) { return frame; });
  const analysis::FrameView view = analysis::viewOf(frame);
  const KeyCall& k = call.key;
  static const double kFactors[] = {0.5, 1, 1.5, 2};
  std::vector<SheetTile> tiles;
  for (double lf : kFactors) {
    for (double cf : kFactors) {
      SheetTile t{};
      t.lumaTolerance = scaled(k.lumaTolerance, lf);
      t.chromaTolerance = scaled(k.chromaTolerance, cf);
      const AVSValue key =
          call.function == "RGBOsmerin"
              ? env.Invoke(call.function, {held, call.rgb, t.lumaTolerance, t.chromaTolerance})
              : env.Invoke(call.function,
                           {held, k.y, k.u, k.v, t.lumaTolerance, t.chromaTolerance});
      t.picture = key.AsClip()->GetFrame(sheet.frame, &env);
      t.keyedFraction =
          analysis::keyedFraction(view, KeyCall{k.y, k.u, k.v, t.lumaTolerance, t.chromaTolerance});
      tiles.push_back(std::move(t));
    }
  }
  const std::string title = "frame " + std::to_string(sheet.frame) + ": " + sheetCallText(call) +
                            "; rows: luma tolerance x0.5 to x2, columns: chroma tolerance";
  writeContactSheet(
      sheet.path, title, tiles,
      SheetPictures{source.GetVideoInfo(), call.function != "Vantrell", media::coloursOf(source)},
      4, intact);
}

}  // namespace

void setKeyFindingOption(const std::string& option, const std::string& value,
                         KeyFindingOptions* o) {
  if (option == "--pick") {
    o->rect = parseRect(value);
    o->pick = true;
  } else if (option == "--frame") {
    o->frame = parseInt(option, value, 0, INT_MAX - 1);
  } else if (option == "--sheet") {
    const std::optional<FrameFile> f = splitFrameFile(value);
    const std::optional<int> n = f ? wholeNumber(f->frame, 0, INT_MAX - 1) : std::nullopt;
    if (!n) throw frameFileError(option, "0:sheet.png", value);
    o->sheets.push_back({*n, f->path});
  }
}

void checkKeyFindingOptions(KeyFindingOptions* o, int start, int end, bool otherOutput) {
  if (o->frame >= 0 && !o->pick && !o->suggest) {
    throw UsageError("--frame goes with --pick or --suggest-key");
  }
  if (!o->active()) return;
  if (o->pick && o->suggest) throw UsageError("--pick and --suggest-key exclude each other");
  if (otherOutput) throw UsageError("--pick, --suggest-key and --sheet do not go with -o or --png");
  if (o->frame < 0) o->frame = start;
  checkFrameChosen("", o->frame, start, end);
  for (const SheetRequest& sheet : o->sheets) checkFrameChosen("", sheet.frame, start, end);
}

int runKeyFinding(const KeyFindingOptions& o, const std::vector<script::Call>& calls,
                  host::HostEnvironment& env, media::SourceClip& source,
                  const std::vector<media::FileIdentity>& intact) {
  KeyCall call{};
  SheetCall sheetCall;
  PVideoFrame frame;
  int held = -1;  // the number of `frame`
  double keyed = 0;
  const char* of = o.pick ? "rectangle's pixels" : "backdrop's pixels";
  // Before any is measured or written, as the --png pictures are.
  for (const SheetRequest& sheet : o.sheets) media::TemporaryFile::probe(sheet.path, intact);
  if (o.pick || o.suggest) {
    frame = sourceFrame(source, env, o.frame, o.pick ? "--pick" : "--suggest-key");
    held = o.frame;
    const analysis::FrameView view = analysis::viewOf(frame);
    if (o.pick) {
      const analysis::Rect& r = o.rect;
      if (!analysis::rectInside(view, r)) {
        throw UsageError("--pick " + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                         std::to_string(r.width) + "," + std::to_string(r.height) +
                         " is not inside the " + std::to_string(view.y.width) + "x" +
                         std::to_string(view.y.height) + " frame");
      }
      const analysis::RegionKey measured = analysis::measureRegion(view, r);
      call = measured.call;
      std::printf("frame %d, rectangle %d,%d,%d,%d:\n", o.frame, r.x, r.y, r.width, r.height);
      printStats(measured.stats);
    } else {
      const std::optional<analysis::Suggestion> s = analysis::suggestKey(view);
      if (!s) {
        throw std::runtime_error("no dominant backdrop colour in frame " + std::to_string(o.frame) +
                                 "; pick a backdrop rectangle with --pick X,Y,W,H");
      }
      call = s->call;
      if (s->step == 1) {
        std::printf("frame %d, backdrop found in %.1f%% of the frame:\n", o.frame,
                    100.0 * s->backdropFraction);
      } else {
        std::printf(
            "frame %d, backdrop found in %.1f%% of the frame (measured on one chroma sample in "
            "%d across and down, %lld backdrop pixels):\n",
            o.frame, 100.0 * s->backdropFraction, s->step, s->stats.pixels);
        of = "backdrop's measured pixels";
      }
      printStats(s->stats);
      keyed = s->keyedFraction;
    }
    std::printf(
        "key %d, %d, %d, tolerances %d (luma) and %d (chroma): at least %.0f%% of the %s "
        "match\n",
        call.y, call.u, call.v, call.lumaTolerance, call.chromaTolerance,
        100.0 * analysis::kMatchShare, of);
    if (o.suggest) std::printf("the call keys %.1f%% of the frame\n", 100.0 * keyed);
    sheetCall.key = call;
  }
  const bool aroundCall = o.pick || o.suggest || callOfScript(calls, env, &sheetCall);
  for (const SheetRequest& sheet : o.sheets) {
    if (held != sheet.frame) frame = sourceFrame(source, env, sheet.frame, "--sheet");
    held = sheet.frame;
    if (!aroundCall) {
      const std::optional<analysis::Suggestion> s = analysis::suggestKey(analysis::viewOf(frame));
      if (!s) {
        throw std::runtime_error("no dominant backdrop colour in frame " +
                                 std::to_string(sheet.frame) +
                                 " to draw the sheet around; give a call or --pick X,Y,W,H");
      }
      sheetCall = SheetCall{s->call};
    }
    writeSheet(sheet, sheetCall, env, source, frame, intact);
  }
  if (o.pick || o.suggest) {
    printCalls(call, env);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace vantrell::tool
