// The host that takes the frame server's place: the script environment over
// its frame pool, its function registry and the plug-ins it loads.
//
// Script errors raised by the host are AvisynthError, one line each:
//   unknown function "Foo"; known: Vantrell, Osmerin, RGBOsmerin
//   Vantrell(clip, int, int, int, int, int) takes 6 arguments, got 3 (signature "ciiiii")
//   Vantrell: argument 2 must be an int, got a string (signature "ciiiii")
//   Vantrell could not create its filter (signature "ciiiii")
//   LoadPlugin: cannot load "path": <reason>
//   LoadPlugin: "path" has no entry point AvisynthPluginInit2
//   LoadPlugin: the entry point of "path" failed: <its error>
//   NewVideoFrame: <what is wrong with the requested frame>
// Arguments are counted from 1. Value kinds are named "a clip", "an int",
// "a bool", "a float", "a string", "an array" and "an empty value" (a clip
// value holding no clip is an empty value).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/frame_pool.h"
#include "host/function_registry.h"
#include "host/plugin_loader.h"
#include "plugin/host_interface.h"

namespace vantrell::host {

class HostEnvironment : public IScriptEnvironment {
 public:
  explicit HostEnvironment(FramePadding padding = {});
  // Clears the registry, frees the pool and then unloads the plug-ins. Every
  // clip made by a plug-in must be released before this.
  ~HostEnvironment() override;
  HostEnvironment(const HostEnvironment&) = delete;
  HostEnvironment& operator=(const HostEnvironment&) = delete;

  // IScriptEnvironment
  // The text is cut at 4095 bytes.
  [[noreturn]] void ThrowError(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  // Signature letters: c clip, i int, b bool, f float (an int is accepted),
  // s string. A second registration of a name replaces the first.
  void AVSC_CC AddFunction(const char* name, const char* params, ApplyFunc apply,
                           void* userData) override;
  // Frames come from a pool: 16-byte aligned planes (or `align`, when that is
  // a larger power of two), pitches padded past the row size. A frame whose
  // last handle is dropped is handed out again for the same geometry, with
  // its old bytes. 4:2:0 chroma planes are (width+1)/2 by (height+1)/2.
  PVideoFrame AVSC_CC NewVideoFrame(const VideoInfo& vi, int align = FRAME_ALIGN) override;
  // A frame owned alone is left as it is (false); a shared one, or one over
  // a lent buffer that its owner keeps read-only, is replaced by a copy
  // (true): of the same geometry, or of the pool's layout for a lent one.
  // Throws for an empty handle.
  bool AVSC_CC MakeWritable(PVideoFrame* pvf) override;

  // A new frame with other padding than the environment's own, so that
  // frames of one format can have different pitches.
  PVideoFrame NewVideoFrame(const VideoInfo& vi, FramePadding padding);

  // Looks a function up by name (case-insensitive, as scripts are); null if
  // none is registered. The entry stays valid while the environment lives.
  const FunctionEntry* FindFunction(const std::string& name) const;
  // In registration order.
  std::vector<FunctionEntry> Functions() const;

  // Calls a registered function. The arguments are checked against its
  // signature first; an unknown name, a wrong count or a wrong type throws
  // AvisynthError naming the function and its signature. A function whose
  // first parameter is a clip is a filter: a result holding no clip throws
  // "<name> could not create its filter".
  AVSValue Invoke(const std::string& name, const std::vector<AVSValue>& args);

  // Loads a plug-in library by path, calls its entry point with this
  // environment and returns its description. Throws AvisynthError for a
  // missing file, a library without the entry point, or a failing entry
  // (whose registrations are then undone). The library stays loaded as long
  // as the environment lives.
  std::string LoadPlugin(const std::string& path);
  std::vector<PluginInfo> Plugins() const;

  // Pool statistics, for tests: frames allocated so far, and frames free.
  size_t FramesAllocated() const;
  size_t FramesFree() const;

 private:
  FramePadding padding_;
  // Torn down in reverse: the registry, then the pool, then the libraries
  // whose code the other two may point into.
  PluginLoader plugins_;
  FramePool pool_;
  FunctionRegistry registry_;
};

}  // namespace vantrell::host
