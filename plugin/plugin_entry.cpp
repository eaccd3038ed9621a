// The plug-in's entry point and the factories behind its script functions.
// The host checks each call's arguments against the registered signature,
// so the factories read them as given.
#include <new>

#include "filters/key_mask_filter.h"
#include "filters/key_snap_filter.h"
#include "filters/rgb_key.h"
#include "plugin/host_interface.h"

namespace {

using vantrell::KeyMaskFilter;
using vantrell::KeySnapFilter;

// A failed allocation hands back a value holding no clip.
AVSValue AVSC_CC CreateKeyMask(AVSValue args, void*, IScriptEnvironment* env) {
  return new (std::nothrow) KeyMaskFilter(args[0].AsClip(), args[1].AsInt(), args[2].AsInt(),
                                          args[3].AsInt(), args[4].AsInt(), args[5].AsInt(), env);
}

AVSValue AVSC_CC CreateKeySnap(AVSValue args, void*, IScriptEnvironment* env) {
  return new (std::nothrow) KeySnapFilter(args[0].AsClip(), args[1].AsInt(), args[2].AsInt(),
                                          args[3].AsInt(), args[4].AsInt(), args[5].AsInt(), env);
}

AVSValue AVSC_CC CreateKeySnapFromRgb(AVSValue args, void*, IScriptEnvironment* env) {
  const vantrell::KeyYuv key = vantrell::RgbToKeyYuv(args[1].AsInt());
  return new (std::nothrow)
      KeySnapFilter(args[0].AsClip(), key.y, key.u, key.v, args[2].AsInt(), args[3].AsInt(), env);
}

}  // namespace

AVS_EXPORT const char* AVSC_CC AvisynthPluginInit2(IScriptEnvironment* env) {
  env->AddFunction("Vantrell", "ciiiii", CreateKeyMask, nullptr);
  env->AddFunction("Osmerin", "ciiiii", CreateKeySnap, nullptr);
  env->AddFunction("RGBOsmerin", "ciii", CreateKeySnapFromRgb, nullptr);
  return "Osmerin plugin";
}
