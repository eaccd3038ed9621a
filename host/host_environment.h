// The host that takes the frame server's place: the script environment with
// its frame pool and function registry, and the loading of plug-ins.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "plugin/host_interface.h"

namespace vantrell::host {

// A registered script function.
struct FunctionEntry {
  std::string name;
  std::string params;  // one letter per positional parameter: c clip, i int, ...
  ApplyFunc apply = nullptr;
  void* userData = nullptr;
};

// Extra bytes past the 16-byte-aligned row size of each plane, so that every
// frame's pitch is wider than its rows.
struct FramePadding {
  int luma = 32;
  int chroma = 16;
};

class HostEnvironment : public IScriptEnvironment {
 public:
  explicit HostEnvironment(FramePadding padding = {});
  ~HostEnvironment() override;
  HostEnvironment(const HostEnvironment&) = delete;
  HostEnvironment& operator=(const HostEnvironment&) = delete;

  // IScriptEnvironment
  [[noreturn]] void ThrowError(const char* fmt, ...) override;
  void AVSC_CC AddFunction(const char* name, const char* params, ApplyFunc apply,
                           void* userData) override;
  PVideoFrame AVSC_CC NewVideoFrame(const VideoInfo& vi, int align = FRAME_ALIGN) override;
  bool AVSC_CC MakeWritable(PVideoFrame* pvf) override;

  // A new frame with other padding than the environment's own, so that
  // frames of one format can have different pitches.
  PVideoFrame NewVideoFrame(const VideoInfo& vi, FramePadding padding);

  // Looks a function up by name (case-insensitive, as scripts are); null if
  // none is registered.
  const FunctionEntry* FindFunction(const std::string& name) const;
  std::vector<FunctionEntry> Functions() const;

  // Calls a registered function. The arguments are checked against its
  // signature first; an unknown name, a wrong count or a wrong type throws
  // AvisynthError naming the function and its signature.
  AVSValue Invoke(const std::string& name, const std::vector<AVSValue>& args);

  // Loads a plug-in library by path, calls its entry point with this
  // environment and returns its description. Throws AvisynthError for a
  // missing file, a library without the entry point, or a failing entry.
  // The library stays loaded as long as the environment lives.
  std::string LoadPlugin(const std::string& path);

  // Pool statistics, for tests: frames allocated so far, and frames free.
  size_t FramesAllocated() const;
  size_t FramesFree() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrell::host
