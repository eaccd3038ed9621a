// Scripts from arbitrary text: parsed, applied through the host's registry
// (whose signature checks stand between the text and the plug-in's
// factories, which read their arguments unchecked), and the result's first
// frame pulled. Whatever the text, the outcome is a clip or a ScriptError
// whose one line starts with the column it names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "script/script_parser.h"

namespace {

using vantrell::fuzz::expectOneLine;
using vantrell::fuzz::finding;

void checkScriptError(const vantrell::script::ScriptError& e, const std::string& text) {
  const std::string what = e.what();
  expectOneLine("ScriptError", what);
  const std::string prefix = "column " + std::to_string(e.column()) + ": ";
  if (what.rfind(prefix, 0) != 0) finding("ScriptError without its column: " + what);
  if (e.column() < 1 || static_cast<size_t>(e.column()) > text.size() + 1) {
    finding("ScriptError column outside the script: " + what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto& env = vantrell::fuzz::pluginHost();
  try {
    const std::vector<vantrell::script::Call> calls = vantrell::script::parseScript(text);
    if (calls.empty()) finding("a script parsed into no calls");
    const PClip source = vantrell::fuzz::smallSource();
    const PClip clip = vantrell::script::applyScript(env, source, calls);
    if (!clip) finding("applyScript returned no clip");
    const VideoInfo& vi = clip->GetVideoInfo();
    const PVideoFrame frame = clip->GetFrame(0, &env);
    if (!frame || frame->GetRowSize() != vi.width || frame->GetHeight() != vi.height) {
      finding("the script's clip gave a frame of another size than it reports");
    }
  } catch (const vantrell::script::ScriptError& e) {
    checkScriptError(e, text);
  } catch (const AvisynthError& e) {
    expectOneLine("AvisynthError", e.msg());
  } catch (const std::exception& e) {
    finding(std::string("an exception the program does not expect: ") + e.what());
  }
  return 0;
}
