/*
 * Measures a backdrop colour in decoded frames, turns it into a key with luma and chroma
 * tolerances, and reports it as text and as grids of tiles. Control runs through runKeyFinding: it
 * reads one frame, measures a rectangle or looks for a dominant colour, and has sampleRange gather
 * samples when the key must serve a range. printClipKey explains that key, writeSheet tries
 * tolerances around a call on one held frame, and printCalls ends the output. Frame numbers from
 * the command line are tested with hasFrame before they are read, since a source may not know its
 * length. The chosen call and the frame in hand pass from step to step as locals, and nothing is
 * kept between runs.
 */
#include "tools/vantrell/key_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "analysis/clip_key.h"
#include "analysis/host_bridge.h"
#include "host/function_clip.h"
#include "tools/vantrell/contact_sheet.h"
#include "tools/vantrell/options.h"

namespace vantrell::tool {

namespace {

using analysis::KeyCall;

analysis::Rect pickedRect(const KeyFindingOptions& o) {
  return {o.rect.x, o.rect.y, o.rect.width, o.rect.height};
}

// Written as X,Y,W,H, the form --pick takes, so that a rectangle in a message can be given back as
// it stands.
std::string rectText(const analysis::Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
         std::to_string(r.height);
}

// Frame n as the filters would see it: the source's own decoded frame,
// planar 4:2:0 as every source refuses all else at its opening.
PVideoFrame sourceFrame(media::SourceClip& source, host::HostEnvironment& env, int n,
                        const std::string& option) {
  // hasFrame is asked rather than num_frames compared, because the clip's length may be unknown
  // until its end has been read. The test comes before GetFrame so that a number past the end is
  // reported as a usage error under the option's name.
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
  // The same converter serves the search for an RGB colour and the check of its result below, so
  // the figures shown for an inexact colour agree with the search.
  const analysis::RgbConverter convert = analysis::pluginRgbConverter(env);
  const analysis::RgbKey rgb = analysis::rgbForKey(call.y, call.u, call.v, convert);
  std::printf("%s\n", analysis::snapCallText(call).c_str());
  // Not every YUV triple is the conversion of some 8-bit RGB colour. The nearest colour's call is
  // still printed, with the triple it gives beside the one wanted, so the reader can judge the
  // difference.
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

// The message for a number n already found to be past the end. The count comes from framesUpTo, as
// num_frames cannot be quoted for a source that does not know its length.
std::string pastTheEnd(const char* option, int n, media::SourceClip& source) {
  return std::string(option) + " " + std::to_string(n) + " is past the end of the clip (" +
         std::to_string(media::framesUpTo(source, n)) + " frames)";
}

// The range's sampled frames, each measured as it is read and then let go.
// `first`, frame o.start, is read already. A source whose length is known
// only at its end is read through once, keeping every stride-th frame and
// doubling the stride when too many are kept, and its last frame.
std::vector<analysis::FrameSample> sampleRange(const KeyFindingOptions& o,
                                               host::HostEnvironment& env,
                                               media::SourceClip& source,
                                               const analysis::FrameSample& first) {
  std::vector<analysis::FrameSample> samples{first};
  // Only the sample is kept; the frame's reference ends with the statement, so a long range does
  // not hold its decoded pictures in memory.
  const auto take = [&](int n) {
    samples.push_back(analysis::sampleFrame(analysis::viewOf(source.GetFrame(n, &env)), n));
  };
  const VideoInfo& vi = source.GetVideoInfo();
  // A given --end or a known length fixes the range beforehand, so the positions can be chosen
  // first and the frames between them skipped. num_frames is used as the end only when no --end is
  // given, which in this branch means that the length is known.
  if (o.end >= 0 || source.frameCountKnown()) {
    const int last = o.end >= 0 ? o.end : vi.num_frames - 1;
    if (source.frameCountKnown() && last >= vi.num_frames) {
      throw UsageError(pastTheEnd("--end", o.end, source));
    }
    for (const int n : analysis::samplePositions(o.start, last)) {
      // The start frame is already in samples as `first`; taking it again would count it twice.
      if (n == o.start) continue;
      // With an --end but an unknown length, this is where a range that is too long shows itself,
      // at the first sampled position the clip does not hold.
      if (!source.hasFrame(n)) throw UsageError(pastTheEnd("--end", o.end, source));
      take(n);
    }
    return samples;
  }
  int stride = 1;
  for (int n = o.start + 1; source.hasFrame(n); ++n) {
    // Distances are counted from o.start, not from frame 0, so the start frame stays on the grid
    // whatever the stride becomes.
    if ((n - o.start) % stride == 0) {
      take(n);
      // The extra one allows for the start frame. Past the limit the stride doubles and samples
      // off the wider grid are dropped: from start 10, frames 10, 11, 12, 13 at stride 1 become
      // 10, 12 at stride 2. The spacing stays even, without the length being known or a frame
      // being read again.
      if (static_cast<int>(samples.size()) > analysis::kMostSamples + 1) {
        stride *= 2;
        std::vector<analysis::FrameSample> kept;
        for (auto& s : samples) {
          if ((s.frame - o.start) % stride == 0) kept.push_back(std::move(s));
        }
        samples = std::move(kept);
      }
    } else if (!source.hasFrame(n + 1)) {
      // A frame off the grid is taken when nothing follows it. With start 0, stride 4 and a last
      // frame 10, the samples 0, 4, 8 are joined by 10, so the clip's ending is measured too.
      take(n);
    }
  }
  return samples;
}

// How the key across a range reads its frames again where a short range
// needs them all; none from a source that only goes forward.
std::function<analysis::FrameSample(int)> readerOf(host::HostEnvironment& env,
                                                   media::SourceClip& source) {
  // The empty function tells the analysis that frames cannot be had again, as sampling may already
  // have read past them. The reader returned otherwise holds env and source by reference, so it
  // must not outlive them.
  if (source.forwardOnly()) return {};
  return
      [&](int n) { return analysis::sampleFrame(analysis::viewOf(source.GetFrame(n, &env)), n); };
}

// A share of 0.99996 gives 9999.6, floored to 9999 and printed as 99.99%, where ordinary rounding
// would print 100.00%.
std::string percentText(double share) {
  char text[32];
  // Rounded down: 100.00% means every pixel.
  std::snprintf(text, sizeof text, "%.2f%%", std::floor(10000.0 * share) / 100.0);
  return text;
}

// What the key across the sampled `frames` found and chose, the worst one,
// the share of `first` (a frame held whole) the call keys.
void printClipKey(const analysis::ClipKey& k, const std::vector<int>& frames,
                  const std::string& what, const analysis::FrameView& first, int firstNumber) {
  // The extremes start reversed so that the first frame with a backdrop sets both. Frames without
  // one are listed in `missing` and left out of the extremes, or they would pull the least down to
  // nothing.
  double least = 1, most = 0;
  std::string missing;
  for (const analysis::SampledFrame& f : k.frames) {
    if (!f.found) {
      missing += (missing.empty() ? "" : ", ") + std::to_string(f.frame);
      continue;
    }
    least = std::min(least, f.backdropFraction);
    most = std::max(most, f.backdropFraction);
  }
  // A step above 1 applies both across and down, so a step of 2 measures a quarter of the chroma
  // samples. The note keeps such shares from being read as counts of the whole frame.
  const std::string measured = k.step == 1 ? ""
                                           : " (measured on one chroma sample in " +
                                                 std::to_string(k.step) + " across and down)";
  if (frames.size() == 1) {
    std::printf("%sframe %d, backdrop found in %.1f%% of the frame%s:\n", what.c_str(), frames[0],
                100.0 * most, measured.c_str());
  } else {
    std::printf("%sframes %d to %d, %zu sampled, backdrop found in %.1f%% to %.1f%% of each%s:\n",
                what.c_str(), frames.front(), frames.back(), frames.size(), 100.0 * least,
                100.0 * most, measured.c_str());
  }
  if (!missing.empty())
    std::printf("no backdrop of its colour in sampled frames %s\n", missing.c_str());
  printStats(k.stats);
  const KeyCall& c = k.call;
  // Two 8-bit values differ by at most 255, so a larger room means that no other colour is met at
  // any tolerance.
  const auto room = [](int r) { return r > 255 ? std::string("none") : std::to_string(r); };
  // Two reports follow from here. When the key holds, the tolerances are explained by what they
  // cover and how far they could widen; otherwise the best compromise is printed with the frames
  // it fails.
  if (k.holds) {
    std::printf(
        "key %d, %d, %d, tolerances %d (luma) and %d (chroma): %d and %d match at least %.1f%% "
        "of %s backdrop; widened halfway toward the nearest other colour (met at luma %s, "
        "chroma %s; its blends within %d of the backdrop left out), at most twice or 6 wider%s\n",
        c.y, c.u, c.v, c.lumaTolerance, c.chromaTolerance, k.cover.lumaTolerance,
        k.cover.chromaTolerance, 100.0 * analysis::kCoverShare,
        frames.size() == 1 ? "the frame's" : "every sampled frame's", room(k.lumaRoom).c_str(),
        room(k.chromaRoom).c_str(), analysis::kFringeBand,
        k.lumaRoom > 255 ? "; luma, met by nothing, 6 past the backdrop's farthest and its hot "
                           "spots', chroma to theirs within the halfway"
                         : "");
  } else {
    std::string failed;
    // Only frames where the backdrop was found count, so the total in "covers %d of %d" can be
    // smaller than the number of sampled frames. The rest were named above as missing.
    int covered = 0, found = 0;
    for (const analysis::SampledFrame& f : k.frames) {
      if (!f.found) continue;
      ++found;
      if (f.covered) {
        ++covered;
      } else {
        failed += (failed.empty() ? "" : ", ") + std::to_string(f.frame) + " (" +
                  percentText(f.backdropKeyed) + ")";
      }
    }
    // The compromise may use a colour other than the backdrop's own centre. The centre is printed
    // only when at least one of the three components differs, so an unmoved key has no remark.
    const KeyCall& b = k.centre;
    const std::string moved = b.y == c.y && b.u == c.u && b.v == c.v
                                  ? ""
                                  : ", moved from the backdrop's " + std::to_string(b.y) + ", " +
                                        std::to_string(b.u) + ", " + std::to_string(b.v) +
                                        " away from the other colours";
    std::printf(
        "no one call keys %.1f%% of every sampled frame's backdrop without keying other "
        "colours; the best keys at most %.2f%% of them and the most of the worst frame's "
        "backdrop, and covers %d of %d frames:\n"
        "key %d, %d, %d%s, tolerances %d (luma) and %d (chroma); %s%s\n",
        100.0 * analysis::kCoverShare, 100.0 * analysis::kCompromiseAllowance, covered, found, c.y,
        c.u, c.v, moved.c_str(), c.lumaTolerance, c.chromaTolerance,
        failed.empty() ? "it covers every one" : "it fails frames ", failed.c_str());
    if (!k.parts.empty()) std::printf("one call keys each of these runs of sampled frames:\n");
    for (const analysis::ClipPart& p : k.parts) {
      std::printf("  frames %d to %d: %s\n", p.first, p.last,
                  analysis::maskCallText(p.call).c_str());
    }
  }
  std::printf(
      "left out of the backdrop: its pixels within %d of another colour (edges blend) and "
      "%.1f%% of each frame's farthest from the key (noise, compression); its colour at %.0f%% "
      "to %.0f%% of its light counts as backdrop (shadows, hot spots), and from %.0f%% to %.0f%% "
      "where the light changes smoothly (vignettes, folds); darker or brighter is another "
      "colour\n",
      analysis::kEdgeBand, 100.0 * (1 - analysis::kCoverShare), 100.0 * analysis::kShadowLeast,
      100.0 * analysis::kLightMost, 100.0 * analysis::kFalloffLeast,
      100.0 * analysis::kFalloffMost);
  // Measured on the whole first frame through its view, not on a sample, so this figure needs no
  // note about the step.
  std::printf("the call keys %.1f%% of frame %d\n", 100.0 * analysis::keyedFraction(first, c),
              firstNumber);
  // The strict comparison keeps the earliest frame among equals. The pointer refers into k.frames,
  // which does not change while this function runs. With a single frame the line is left out
  // below, as there is nothing to compare it with.
  const analysis::SampledFrame* worst = nullptr;
  for (const analysis::SampledFrame& f : k.frames) {
    if (f.found && (!worst || f.backdropKeyed < worst->backdropKeyed)) worst = &f;
  }
  if (worst && frames.size() > 1) {
    std::printf(
        "worst sampled frame %d: the call keys %s of its backdrop and %.1f%% of the frame%s\n",
        worst->frame, percentText(worst->backdropKeyed).c_str(), 100.0 * worst->keyed,
        k.step == 1 ? "" : " (of the measured pixels)");
  }
}

// A call the sheet is drawn around: the mask's, or the script's snap.
using SheetCall = analysis::KeyFunctionCall;

// A measured key has no function of its own, so the sheet is given the name of the mask function
// that takes Y, U and V.
SheetCall maskCall(const KeyCall& key) {
  return SheetCall{
      key, analysis::keyFunctionOf(analysis::KeyKind::kMask, analysis::KeyForm::kYuv)->name};
}

// The script's last call of a key function.
bool callOfScript(const std::vector<script::Call>& calls, host::HostEnvironment& env,
                  SheetCall* out) {
  const analysis::RgbConverter convert = analysis::pluginRgbConverter(env);
  // Read from the back, so the last key call in the script wins. `out` is written only on success;
  // on false the caller's call is unchanged.
  for (auto c = calls.rbegin(); c != calls.rend(); ++c) {
    if (const auto k = analysis::keyFunctionCall(env, c->name, c->args, &convert)) {
      *out = *k;
      return true;
    }
  }
  return false;
}

// Halves round away from zero and the result is at least 1. A tolerance of 5 gives 3, 5, 8, 10
// under the sheet's factors, and a tolerance of 1 gives 1, 1, 2, 2, so small tolerances produce
// repeated tiles.
int scaled(int tolerance, double factor) {
  return std::max(1, static_cast<int>(std::lround(tolerance * factor)));
}

// Each tile under the call's own function; the fraction keyed is the mask's
// under the same key and tolerances, which is what a snap pulls onto the key.
void writeSheet(const SheetRequest& sheet, const SheetCall& call, host::HostEnvironment& env,
                media::SourceClip& source, const PVideoFrame& frame,
                const std::vector<media::FileIdentity>& intact) {
  // The clip answers any frame number with the frame in hand, so invoking the function once per
  // tile never goes back to the source, which may be unable to return to it. The lambda holds its
  // own reference to the frame.
  const PClip held = new host::FunctionClip(source.GetVideoInfo(), [frame](int) { return frame; });
  const analysis::FrameView view = analysis::viewOf(frame);
  const KeyCall& k = call.key;
  static const double kFactors[] = {0.5, 1, 1.5, 2};
  std::vector<SheetTile> tiles;
  // Luma is the outer loop and chroma the inner, which gives the rows and columns named in the
  // title. The tile at index 6, for instance, is row 1, column 2: luma x1 and chroma x1.5.
  for (double lf : kFactors) {
    for (double cf : kFactors) {
      SheetTile t{};
      t.lumaTolerance = scaled(k.lumaTolerance, lf);
      t.chromaTolerance = scaled(k.chromaTolerance, cf);
      // The two forms take different arguments: the RGB form a single colour value, the YUV form
      // three components. Passing the call's own form shows what that function does, conversion
      // included.
      const AVSValue key =
          analysis::keyFunctionNamed(call.function)->form == analysis::KeyForm::kRgb
              ? env.Invoke(call.function, {held, call.rgb, t.lumaTolerance, t.chromaTolerance})
              : env.Invoke(call.function,
                           {held, k.y, k.u, k.v, t.lumaTolerance, t.chromaTolerance});
      t.picture = key.AsClip()->GetFrame(sheet.frame, &env);
      t.keyedFraction =
          analysis::keyedFraction(view, KeyCall{k.y, k.u, k.v, t.lumaTolerance, t.chromaTolerance});
      tiles.push_back(std::move(t));
    }
  }
  const std::string title = "frame " + std::to_string(sheet.frame) + ": " +
                            analysis::keyFunctionCallText(call) +
                            "; rows: luma tolerance x0.5 to x2, columns: chroma tolerance";
  // The 4 passed as the column count must equal the number of entries in kFactors, or the rows
  // would no longer each hold a single luma tolerance. Any kind other than a mask is drawn as a
  // snapped frame, in the source's colours.
  writeContactSheet(
      sheet.path, title, tiles,
      SheetPictures{source.GetVideoInfo(),
                    analysis::keyFunctionNamed(call.function)->kind != analysis::KeyKind::kMask,
                    media::coloursOf(source)},
      4, intact);
}

}  // namespace

// Works in three stages that share `call`, `sheetCall` and `frame`: measure, draw the sheets,
// print the final calls. Errors leave as exceptions, so the status returned is 0. A failure while
// drawing means the closing calls are not printed, though earlier statistics may be.
int runKeyFinding(const KeyFindingOptions& o, const std::vector<script::Call>& calls,
                  host::HostEnvironment& env, media::SourceClip& source,
                  const std::vector<media::FileIdentity>& intact) {
  KeyCall call{};
  SheetCall sheetCall = maskCall({});
  PVideoFrame frame;
  // It stays -1 until a frame is read, so when nothing is measured the first sheet reads its own
  // frame.
  int held = -1;  // the number of `frame`
  double keyed = 0, backdropKeyed = 0;
  const char* of = o.pick ? "rectangle's pixels" : "backdrop's pixels";
  // Before any is measured or written, as the --png pictures are.
  for (const SheetRequest& sheet : o.sheets) media::TemporaryFile::probe(sheet.path, intact);
  // The range's call, printed last: for --pick the backdrop of the
  // rectangle's colour, for --suggest-key without --frame the backdrop the
  // frames agree on.
  std::optional<KeyCall> rangeCall;
  // True when the key must serve more than the start frame. Giving --frame limits --pick and
  // --suggest-key alike to that one frame.
  const bool range = (o.pick || o.suggest) && !o.frameGiven;
  // Refused here, a range that is too long costs no decoding and prints no statistics first. With
  // 100 frames, --end 99 passes and --end 100 does not. A source of unknown length can be checked
  // only while it is sampled.
  if (range && o.end >= 0 && source.frameCountKnown() &&
      o.end >= source.GetVideoInfo().num_frames) {
    throw UsageError(pastTheEnd("--end", o.end, source));
  }
  if (o.pick || o.suggest) {
    frame = sourceFrame(source, env, o.frame, o.pick ? "--pick" : "--suggest-key");
    held = o.frame;
    const analysis::FrameView view = analysis::viewOf(frame);
    if (o.pick) {
      const analysis::Rect r = pickedRect(o);
      // The rectangle comes straight from the command line and must lie within the planes before
      // measureRegion reads it. The message uses the luma row size as the width, one byte being
      // one pixel.
      if (!analysis::rectInside(view, r)) {
        throw UsageError("--pick " + rectText(r) + " is not inside the " +
                         std::to_string(view.y.rowSize) + "x" + std::to_string(view.y.height) +
                         " frame");
      }
      const analysis::RegionKey measured = analysis::measureRegion(view, r);
      call = measured.call;
      std::printf("frame %d, rectangle %d,%d,%d,%d:\n", o.frame, r.x, r.y, r.width, r.height);
      printStats(measured.stats);
    } else if (o.frameGiven) {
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
        // The share printed below was taken over the measured pixels alone, so the wording changes
        // with it.
        of = "backdrop's measured pixels";
      }
      printStats(s->stats);
      keyed = s->keyedFraction;
      backdropKeyed = s->backdropKeyed;
    }
    // --suggest-key without --frame prints nothing at this point: `call` is still zero and is
    // filled only by the key across the range.
    if (o.pick) {
      std::printf(
          "key %d, %d, %d, tolerances %d (luma) and %d (chroma): at least %.0f%% of the %s "
          "match\n",
          call.y, call.u, call.v, call.lumaTolerance, call.chromaTolerance,
          100.0 * analysis::kMatchShare, of);
    } else if (o.frameGiven) {
      std::printf(
          "key %d, %d, %d, tolerances %d (luma) and %d (chroma): at least %s of the %s away "
          "from other colours match\n",
          call.y, call.u, call.v, call.lumaTolerance, call.chromaTolerance,
          percentText(backdropKeyed).c_str(), of);
      std::printf("the call keys %.1f%% of the frame\n", 100.0 * keyed);
    }
    if (o.pick) printCalls(call, env);

    // The frame's sample serves the key across frames alone.
    if (o.pick || !o.frameGiven) {
      // The view is used again by printClipKey at the end of this block, so `frame` must not be
      // replaced before then.
      const analysis::FrameSample first = analysis::sampleFrame(view, o.frame);
      std::vector<analysis::FrameSample> range = o.frameGiven
                                                     ? std::vector<analysis::FrameSample>{first}
                                                     : sampleRange(o, env, source, first);
      std::vector<int> frames;
      std::optional<analysis::ClipKey> k;
      std::string what;
      if (o.pick) {
        analysis::RectKey picked = analysis::keyForRect(first, view, pickedRect(o),
                                                        std::move(range), readerOf(env, source));
        const analysis::RectColours& colours = picked.colours;
        // Each colour packs U above the low eight bits and V in them: 23080 is 90 * 256 + 40, so U
        // 90, V 40. The warning goes to stderr, leaving the calls on standard output undisturbed.
        if (colours.second) {
          std::fprintf(stderr,
                       "vantrell: the --pick rectangle %s holds two colours: U, V near %d, %d in "
                       "%.0f%% of it and near %d, %d in %.0f%%; the last call keys the first\n",
                       rectText(pickedRect(o)).c_str(), colours.seed >> 8, colours.seed & 255,
                       100.0 * colours.share, *colours.second >> 8, *colours.second & 255,
                       100.0 * colours.secondShare);
        }
        what = "the rectangle's colour, U, V near " + std::to_string(colours.seed >> 8) + ", " +
               std::to_string(colours.seed & 255) + ": ";
        frames = std::move(picked.frames);
        k = std::move(picked.key);
      } else {
        // The samples are passed by pointer and their numbers collected only after the call, so
        // `frames` lists what the analysis left in the range and not what was first sampled.
        k = analysis::keyAcrossRange(&range, std::nullopt, readerOf(env, source));
        for (const analysis::FrameSample& s : range) frames.push_back(s.frame);
      }
      if (!k) {
        const std::string where =
            frames.size() == 1
                ? "frame " + std::to_string(frames[0])
                : "any of the " + std::to_string(frames.size()) + " frames sampled from " +
                      std::to_string(frames.front()) + " to " + std::to_string(frames.back());
        throw std::runtime_error(o.pick ? "no backdrop of the rectangle's colour in " + where
                                        : "no dominant backdrop colour in " + where +
                                              "; pick a backdrop rectangle with --pick X,Y,W,H");
      }
      printClipKey(*k, frames, what, view, o.frame);
      // For --pick this replaces the rectangle's own key, already printed, so both the sheets and
      // the closing calls follow the key found from the samples.
      rangeCall = k->call;
      call = k->call;
    }
    sheetCall = maskCall(call);
  }
  // The script is consulted only when nothing was measured, as the condition stops at the first
  // true term. A measured key therefore takes precedence over a key call in the script.
  const bool aroundCall = o.pick || o.suggest || callOfScript(calls, env, &sheetCall);
  for (const SheetRequest& sheet : o.sheets) {
    // A frame already in hand is used again, whether it was the one measured or the previous
    // sheet's. This spares a second decoding and a step back in the source.
    if (held != sheet.frame) frame = sourceFrame(source, env, sheet.frame, "--sheet");
    held = sheet.frame;
    // Without a call to follow, the key is suggested afresh for each sheet, so sheets of different
    // frames may be drawn around different colours.
    if (!aroundCall) {
      const std::optional<analysis::Suggestion> s = analysis::suggestKey(analysis::viewOf(frame));
      if (!s) {
        throw std::runtime_error("no dominant backdrop colour in frame " +
                                 std::to_string(sheet.frame) +
                                 " to draw the sheet around; give a call or --pick X,Y,W,H");
      }
      sheetCall = maskCall(s->call);
    }
    writeSheet(sheet, sheetCall, env, source, frame, intact);
  }
  // Printed after the sheets so that the mask call is the last line of output. `rangeCall` covers
  // --pick, whose first set of calls was for the rectangle alone; a run with only --sheet prints
  // no calls.
  if (o.suggest || rangeCall) printCalls(call, env);
  std::fflush(stdout);
  return 0;
}

}  // namespace vantrell::tool
