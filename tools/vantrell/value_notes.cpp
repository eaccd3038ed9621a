/*
 * Turns key-function arguments that lie outside the range the filters tell apart into one-line
 * notes. The two-argument entry point obtains the RGB conversion if the function for it exists,
 * then hands over to the three-argument one. That one walks the script's calls, skips those not
 * recognised as key calls, and gives each remaining call its own collector, which checks the
 * arguments in written order. The collectors' results are joined in call order.
 */
#include "tools/vantrell/value_notes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "analysis/host_bridge.h"

namespace vantrell::tool {

namespace {

// A tolerance of 0 or less matches no sample, and one of 256 or more every
// sample: a key and a sample differ by 255 at most.
constexpr int kMatchesAll = 256;

std::string hexColour(std::uint32_t colour) {
  char text[16];
  std::snprintf(text, sizeof text, "$%06X", static_cast<unsigned>(colour));
  return text;
}

// As the script may have written it: a negative value with its bits beside.
std::string colourText(int colour) {
  // The cast keeps the bit pattern, and %06X sets only a minimum width, so -1 shows as -1
  // ($FFFFFFFF) with all eight digits.
  const std::string bits = hexColour(static_cast<std::uint32_t>(colour));
  return colour < 0 ? std::to_string(colour) + " (" + bits + ")" : bits;
}

class Notes {
 public:
  Notes(size_t call, const std::string& function) : call_(call), function_(function) {}

  void key(size_t argument, const char* component, int value) {
    if (value >= 0 && value <= 255) return;
    // The mask also wraps negative values into 0-255: 300 becomes 44 and -1 becomes 255.
    const int used = value & 255;
    add(argument, value, used,
        std::string("key ") + component + " " + std::to_string(value) + " is used as " +
            std::to_string(used) + " (a key keeps only the low 8 bits of its value)");
  }

  void tolerance(size_t argument, const char* which, int value) {
    // Both ends are left out of the notes: 0 and 256 already are the values reported as used, so
    // only -1 and below or 257 and above get one.
    if (value >= 0 && value <= kMatchesAll) return;
    const std::string named =
        std::string(which) + " tolerance " + std::to_string(value) + " is used as ";
    if (value < 0) {
      const char* effect =
          function_ == "Vantrell" ? "so the mask is all 0" : "so the call changes no pixel";
      add(argument, value, 0, named + "0, which matches no sample, " + effect);
    } else {
      add(argument, value, kMatchesAll,
          named + std::to_string(kMatchesAll) + ", which matches every sample");
    }
  }

  void colour(int value, const analysis::KeyCall& key, const analysis::RgbConverter& convert) {
    if (value >= 0 && value <= 0xFFFFFF) return;
    const analysis::RgbKey nearest = analysis::rgbForKey(key.y, key.u, key.v, convert);
    const std::string colour = hexColour(nearest.rgb);
    // The nearest colour is recorded as the used value even when it is not exact; only the text
    // tells the two cases apart.
    add(0, value, static_cast<int>(nearest.rgb),
        "colour " + colourText(value) +
            " is outside $000000-$FFFFFF, and the filter does not cut it to 24 bits: it " +
            "converts it to the key Y " + std::to_string(key.y) + ", U " +
            std::to_string(key.u) + ", V " + std::to_string(key.v) +
            (nearest.exact ? ", as " + colour + " does"
                           : ", which no $RRGGBB colour gives (the nearest: " + colour + ")"));
  }

  std::vector<ValueNote> take() { return std::move(notes_); }

 private:
  void add(size_t argument, int value, int used, const std::string& text) {
    notes_.push_back(ValueNote{call_, argument, value, used,
                               function_ + " (call " + std::to_string(call_ + 1) + "): " + text});
  }

  size_t call_;
  std::string function_;
  std::vector<ValueNote> notes_;
};

}  // namespace

std::vector<ValueNote> valueNotes(host::HostEnvironment& env,
                                  const std::vector<script::Call>& calls,
                                  const analysis::RgbConverter* convert) {
  std::vector<ValueNote> all;
  // The index counts skipped calls too, so a note's call number is the position in the whole
  // script.
  for (size_t i = 0; i < calls.size(); ++i) {
    const script::Call& c = calls[i];
    const std::optional<analysis::KeyFunctionCall> k =
        analysis::keyFunctionCall(env, c.name, c.args, convert);
    if (!k) continue;
    Notes notes(i, k->function);
    // The tolerances follow the key: RGBOsmerin's one colour, or Y, U, V.
    size_t first = 1;
    if (k->function == "RGBOsmerin") {
      // Dereferencing the pointer relies on keyFunctionCall giving no result for this function
      // when there is no conversion.
      notes.colour(c.args[0], k->key, *convert);
    } else {
      notes.key(0, "Y", c.args[0]);
      notes.key(1, "U", c.args[1]);
      notes.key(2, "V", c.args[2]);
      first = 3;
    }
    // Luma and chroma sit at arguments 1 and 2 after a single colour, at 3 and 4 after Y, U, V.
    notes.tolerance(first, "luma", c.args[first]);
    notes.tolerance(first + 1, "chroma", c.args[first + 1]);
    std::vector<ValueNote> found = notes.take();
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

std::vector<ValueNote> valueNotes(host::HostEnvironment& env,
                                  const std::vector<script::Call>& calls) {
  if (!env.FindFunction("RGBOsmerin")) return valueNotes(env, calls, nullptr);
  // This local outlives the call that borrows its address, and the returned notes hold no pointer
  // to it.
  const analysis::RgbConverter convert = analysis::pluginRgbConverter(env);
  return valueNotes(env, calls, &convert);
}

}  // namespace vantrell::tool
