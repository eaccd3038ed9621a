/*
 * Joins the frame pool, the function registry and the plug-in loader behind the script environment
 * interface, mostly by forwarding. Invoke has the registry check a call, runs the factory with
 * this environment and then checks the result. Plug-in loading is tied to the registry through a
 * snapshot that can be put back.
 */
#include "host/host_environment.h"

#include <cstdarg>

#include "host/message_text.h"
#include "host/signature.h"

namespace vantrell::host {

HostEnvironment::HostEnvironment(FramePadding padding) : padding_(padding) {}

HostEnvironment::~HostEnvironment() = default;

void HostEnvironment::ThrowError(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = formatTextV(fmt, args);
  va_end(args);
  throw AvisynthError(text);
}

void HostEnvironment::AddFunction(const char* name, const char* params, ApplyFunc apply,
                                  void* userData) {
  registry_.add(name, params, apply, userData);
}

PVideoFrame HostEnvironment::NewVideoFrame(const VideoInfo& vi, int align) {
  return pool_.newFrame(vi, align, padding_);
}

PVideoFrame HostEnvironment::NewVideoFrame(const VideoInfo& vi, FramePadding padding) {
  return pool_.newFrame(vi, FRAME_ALIGN, padding);
}

bool HostEnvironment::MakeWritable(PVideoFrame* pvf) {
  if (!pvf || !*pvf) throw AvisynthError("MakeWritable: the handle holds no frame");
  // This comes before the copy because a writable frame needs none; otherwise the assignment drops
  // the caller's hold on the old frame.
  if ((*pvf)->IsWritable()) return false;
  *pvf = pool_.copyOf(*pvf->get(), padding_);
  return true;
}

const FunctionEntry* HostEnvironment::FindFunction(const std::string& name) const {
  return registry_.find(name);
}

std::vector<FunctionEntry> HostEnvironment::Functions() const {
  return registry_.entries();
}

AVSValue HostEnvironment::Invoke(const std::string& name, const std::vector<AVSValue>& args) {
  // The entry is a copy, so a factory that registers its own name again does not change it during
  // the call.
  const FunctionEntry f = registry_.resolve(name, args);
  const AVSValue array(args.data(), static_cast<int>(args.size()));
  AVSValue result = f.apply(array, f.userData, this);
  // IsClip is tested first because a result of another kind has no clip to look at.
  if (!f.params.empty() && f.params[0] == 'c' && !(result.IsClip() && result.AsClip())) {
    throw AvisynthError(f.name + " could not create its filter" + signatureNote(f.params));
  }
  return result;
}

std::string HostEnvironment::LoadPlugin(const std::string& path) {
  // The outer function takes the snapshot when the loader calls it, and the inner one carries it
  // until an undo is needed.
  return plugins_.load(path, this, [this]() -> PluginLoader::Undo {
    return [this, before = registry_.entries()] { registry_.restore(before); };
  });
}

std::vector<PluginInfo> HostEnvironment::Plugins() const {
  return plugins_.plugins();
}

size_t HostEnvironment::FramesAllocated() const {
  return pool_.allocated();
}

size_t HostEnvironment::FramesFree() const {
  return pool_.free();
}

}  // namespace vantrell::host
