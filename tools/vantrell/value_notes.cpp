/*
 * Compares each argument of the script's key-function calls with the value the filter will act on,
 * and words a note where the two differ. The two-argument valueNotes picks the RGB conversion and
 * hands over to the three-argument one, which matches each call to its key function and sends each
 * argument to the Notes method for its kind. A Notes object serves one call, and its notes are
 * appended to the result before the next call is looked at, which keeps them in script order.
 */
#include "tools/vantrell/value_notes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "analysis/host_bridge.h"

namespace vantrell::tool {

namespace {

// The width of 6 is a minimum: 255 gives $0000FF, while -1, cast to unsigned, gives all eight
// digits, $FFFFFFFF. Even that fits the buffer with its terminator.
std::string hexColour(std::uint32_t colour) {
  char text[16];
  std::snprintf(text, sizeof text, "$%06X", static_cast<unsigned>(colour));
  return text;
}

// As the script may have written it: a negative value with its bits beside.
std::string colourText(int colour) {
  const std::string bits = hexColour(static_cast<std::uint32_t>(colour));
  return colour < 0 ? std::to_string(colour) + " (" + bits + ")" : bits;
}

// Keeps a reference to the key function, not a copy, so the function must outlive this object.
class Notes {
 public:
  Notes(size_t call, const analysis::KeyFunction& function) : call_(call), function_(function) {}

  void key(size_t argument, const char* component, int value) {
    // With the low 8 bits kept, 300 becomes 44 and -1 becomes 255; 0 to 255 come back unchanged
    // and get no note.
    const int used = analysis::keyComponentUsed(value);
    if (used == value) return;
    add(argument, value, used,
        std::string("key ") + component + " " + std::to_string(value) + " is used as " +
            std::to_string(used) + " (a key keeps only the low 8 bits of its value)");
  }

  void tolerance(size_t argument, const char* which, int value) {
    const int used = analysis::toleranceUsed(value);
    if (used == value) return;
    const std::string named =
        std::string(which) + " tolerance " + std::to_string(value) + " is used as ";
    // A changed tolerance is either 0, as for -5, or the upper limit, as 256 for 300, so the else
    // branch can say that every sample matches.
    if (used == 0) {
      const char* effect = function_.kind == analysis::KeyKind::kMask
                               ? "so the mask is all 0"
                               : "so the call changes no pixel";
      add(argument, value, 0, named + "0, which matches no sample, " + effect);
    } else {
      add(argument, value, used, named + std::to_string(used) + ", which matches every sample");
    }
  }

  void colour(size_t argument, int value, const analysis::KeyCall& key,
              const analysis::RgbConverter& convert) {
    if (value >= 0 && value <= 0xFFFFFF) return;
    const analysis::RgbKey nearest = analysis::rgbForKey(key.y, key.u, key.v, convert);
    const std::string colour = hexColour(nearest.rgb);
    add(argument, value, static_cast<int>(nearest.rgb),
        "colour " + colourText(value) +
            " is outside $000000-$FFFFFF, and the filter does not cut it to 24 bits: it " +
            "converts it to the key Y " + std::to_string(key.y) + ", U " + std::to_string(key.u) +
            ", V " + std::to_string(key.v) +
            (nearest.exact ? ", as " + colour + " does"
                           : ", which no $RRGGBB colour gives (the nearest: " + colour + ")"));
  }

  // Moves the notes out, so call it once, after the last argument.
  std::vector<ValueNote> take() { return std::move(notes_); }

 private:
  void add(size_t argument, int value, int used, const std::string& text) {
    // The field keeps the 0-based index; only the text counts calls from 1.
    notes_.push_back(ValueNote{
        call_, argument, value, used,
        std::string(function_.name) + " (call " + std::to_string(call_ + 1) + "): " + text});
  }

  size_t call_;
  const analysis::KeyFunction& function_;
  std::vector<ValueNote> notes_;
};

}  // namespace

std::vector<ValueNote> valueNotes(host::HostEnvironment& env,
                                  const std::vector<script::Call>& calls,
                                  const analysis::RgbConverter* convert) {
  std::vector<ValueNote> all;
  for (size_t i = 0; i < calls.size(); ++i) {
    const script::Call& c = calls[i];
    const std::optional<analysis::KeyFunctionCall> k =
        analysis::keyFunctionCall(env, c.name, c.args, convert);
    if (!k) continue;
    const analysis::KeyFunction& f = *analysis::keyFunctionNamed(k->function);
    Notes notes(i, f);
    // One index serves both lists: the written arguments must match the function's specifications
    // in number and order.
    for (size_t a = 0; a < f.arguments.size(); ++a) {
      const analysis::KeyArgumentSpec& argument = f.arguments[a];
      switch (argument.kind) {
        case analysis::KeyArgument::kKeyComponent: notes.key(a, argument.name, c.args[a]); break;
        // Dereferencing `convert` relies on keyFunctionCall giving no result for a colour call
        // when it is null.
        case analysis::KeyArgument::kColour: notes.colour(a, c.args[a], k->key, *convert); break;
        case analysis::KeyArgument::kTolerance: notes.tolerance(a, argument.name, c.args[a]); break;
      }
    }
    std::vector<ValueNote> found = notes.take();
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

std::vector<ValueNote> valueNotes(host::HostEnvironment& env,
                                  const std::vector<script::Call>& calls) {
  if (!analysis::loadedKeyFunction(env, analysis::KeyKind::kSnap, analysis::KeyForm::kRgb)) {
    return valueNotes(env, calls, nullptr);
  }
  const analysis::RgbConverter convert = analysis::pluginRgbConverter(env);
  return valueNotes(env, calls, &convert);
}

}  // namespace vantrell::tool
