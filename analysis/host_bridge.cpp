/*
 * Adapts host frames to plane views and translates script calls of the key functions into a
 * KeyCall and back into text. An RGB key is resolved by running the filter itself on a tiny clip
 * and reading the bytes it outputs.
 */
#include "analysis/host_bridge.h"

#include "host/memory_clip.h"

namespace vantrell::analysis {

FrameView viewOf(const PVideoFrame& frame) {
  // The views only point into the frame's planes, so the frame must outlive them.
  const auto plane = [&](int p) {
    return PlaneView{frame->GetReadPtr(p), frame->GetPitch(p), frame->GetRowSize(p),
                     frame->GetHeight(p)};
  };
  return FrameView{plane(PLANAR_Y), plane(PLANAR_U), plane(PLANAR_V)};
}

RgbConverter pluginRgbConverter(host::HostEnvironment& env) {
  const PClip probe =
      new host::MemoryClip(host::makeVideoInfo(VideoInfo::CS_YV12, 2, 2, 1), [](int) {
        return host::PlaneData{{0, 0, 0, 0}, {128}, {128}};
      });
  // The probe is captured by value, which keeps the clip alive with the converter; env is only a
  // reference.
  return [&env, probe](std::uint32_t rgb) {
    const PClip snapped =
        env.Invoke("RGBOsmerin", {probe, static_cast<int>(rgb), 256, 256}).AsClip();
    const PVideoFrame f = snapped->GetFrame(0, &env);
    return std::array<int, 3>{f->GetReadPtr(PLANAR_Y)[0], f->GetReadPtr(PLANAR_U)[0],
                              f->GetReadPtr(PLANAR_V)[0]};
  };
}

std::optional<KeyFunctionCall> keyFunctionCall(host::HostEnvironment& env, const std::string& name,
                                               const std::vector<int32_t>& args,
                                               const RgbConverter* convert) {
  const host::FunctionEntry* entry = env.FindFunction(name);
  if (!entry) return std::nullopt;
  // The registered spelling, so the exact comparisons below work however the script wrote the
  // name.
  const std::string& function = entry->name;
  if ((function == "Vantrell" || function == "Osmerin") && args.size() == 5) {
    // Key bytes keep their low eight bits (300 becomes 44, -1 becomes 255); tolerances pass
    // unchanged.
    return KeyFunctionCall{KeyCall{args[0] & 255, args[1] & 255, args[2] & 255, args[3], args[4]},
                           function};
  }
  if (function == "RGBOsmerin" && args.size() == 3 && convert) {
    const std::array<int, 3> k = (*convert)(static_cast<std::uint32_t>(args[0]));
    return KeyFunctionCall{KeyCall{k[0], k[1], k[2], args[1], args[2]}, function, args[0]};
  }
  return std::nullopt;
}

std::string keyFunctionCallText(const KeyFunctionCall& call) {
  if (call.function == "Osmerin") return snapCallText(call.key);
  if (call.function == "RGBOsmerin") {
    // The exact flag does not affect the text.
    return rgbSnapCallText(RgbKey{static_cast<std::uint32_t>(call.rgb), true}, call.key);
  }
  return maskCallText(call.key);
}

}  // namespace vantrell::analysis
