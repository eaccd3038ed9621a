/*
 * Carries key-function calls between the host's script terms and the analysis's own. A function
 * name is resolved through the loaded host first and then the key table, and both must agree
 * before arguments are read. RGB colours become YUV keys by running the registered filter itself
 * on a tiny clip, so a caller builds that converter once and passes it in for RGB calls.
 */
#include "analysis/host_bridge.h"

#include "host/memory_clip.h"

namespace vantrell::analysis {

// The view holds pointers into the frame's buffers and no reference to it, so the caller keeps the
// frame alive while using the view.
FrameView viewOf(const PVideoFrame& frame) {
  const auto plane = [&](int p) {
    return PlaneView{frame->GetReadPtr(p), frame->GetPitch(p), frame->GetRowSize(p),
                     frame->GetHeight(p)};
  };
  return FrameView{plane(PLANAR_Y), plane(PLANAR_U), plane(PLANAR_V)};
}

const KeyFunction* findKeyFunction(const host::HostEnvironment& env, const std::string& name) {
  const host::FunctionEntry* entry = env.FindFunction(name);
  const KeyFunction* f = entry ? keyFunctionNamed(entry->name) : nullptr;
  return f && entry->params == f->signature ? f : nullptr;
}

const KeyFunction* loadedKeyFunction(const host::HostEnvironment& env, KeyKind kind, KeyForm form) {
  const KeyFunction* f = keyFunctionOf(kind, form);
  return f && findKeyFunction(env, f->name) == f ? f : nullptr;
}

RgbConverter pluginRgbConverter(host::HostEnvironment& env) {
  const char* rgbSnap = keyFunctionOf(KeyKind::kSnap, KeyForm::kRgb)->name;
  const PClip probe =
      new host::MemoryClip(host::makeVideoInfo(VideoInfo::CS_YV12, 2, 2, 1), [](int) {
        return host::PlaneData{{0, 0, 0, 0}, {128}, {128}};
      });
  // Each conversion invokes the filter anew: rgbForKey's first cube, radius 2, can take 5 * 5 * 5
  // = 125 of them.
  return [&env, probe, rgbSnap](std::uint32_t rgb) {
    const PClip snapped = env.Invoke(rgbSnap, {probe, static_cast<int>(rgb), kToleranceMatchingAll,
                                               kToleranceMatchingAll})
                              .AsClip();
    const PVideoFrame f = snapped->GetFrame(0, &env);
    return std::array<int, 3>{f->GetReadPtr(PLANAR_Y)[0], f->GetReadPtr(PLANAR_U)[0],
                              f->GetReadPtr(PLANAR_V)[0]};
  };
}

std::optional<KeyFunctionCall> keyFunctionCall(host::HostEnvironment& env, const std::string& name,
                                               const std::vector<int32_t>& args,
                                               const RgbConverter* convert) {
  const KeyFunction* f = findKeyFunction(env, name);
  // The count is checked before any indexing below; the luma tolerance sits at t, the chroma
  // tolerance at t + 1.
  if (!f || args.size() != f->arguments.size()) return std::nullopt;
  const size_t t = f->firstTolerance();
  if (f->form == KeyForm::kRgb) {
    if (!convert) return std::nullopt;
    const std::array<int, 3> k = (*convert)(static_cast<std::uint32_t>(args[0]));
    return KeyFunctionCall{KeyCall{k[0], k[1], k[2], args[t], args[t + 1]}, f->name, args[0]};
  }
  return KeyFunctionCall{KeyCall{keyComponentUsed(args[0]), keyComponentUsed(args[1]),
                                 keyComponentUsed(args[2]), args[t], args[t + 1]},
                         f->name};
}

std::string keyFunctionCallText(const KeyFunctionCall& call) {
  const KeyFunction* f = keyFunctionNamed(call.function);
  if (f && f->form == KeyForm::kRgb) {
    // The text takes the colour from `rgb` and only the tolerances from the key, so the converted
    // YUV values don't appear.
    return rgbSnapCallText(RgbKey{static_cast<std::uint32_t>(call.rgb), true}, call.key);
  }
  if (f && f->kind == KeyKind::kSnap) return snapCallText(call.key);
  return maskCallText(call.key);
}

}  // namespace vantrell::analysis
