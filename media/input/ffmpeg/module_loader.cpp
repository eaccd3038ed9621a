#include "media/input/ffmpeg/module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "media/common/interrupt.h"
#include "media/input/ffmpeg/decoder_module.h"

namespace vantrell::media {

std::string programLibrary(const std::string& name) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  const std::string program(buf, static_cast<size_t>(n));
  const std::string folder = program.substr(0, program.rfind('/') + 1);
  const std::string installed =
      std::filesystem::path(folder + VANTRELL_LIBRARY_DIR_FROM_PROGRAM "/" + name)
          .lexically_normal();
  const std::string candidates[] = {installed, folder + name};
  for (const std::string& path : candidates) {
    if (access(path.c_str(), F_OK) == 0) return path;
  }
  // Missing: named where its folder is, so that the message points at the
  // layout the program is in.
  for (const std::string& path : candidates) {
    if (access(path.substr(0, path.rfind('/')).c_str(), F_OK) == 0) return path;
  }
  return candidates[1];
}

namespace {

// The loader's reason, without the file's name it starts with.
std::string loaderError(const std::string& path) {
  const char* text = dlerror();
  std::string reason = text ? text : "unknown error";
  if (reason.compare(0, path.size() + 2, path + ": ") == 0) reason.erase(0, path.size() + 2);
  return reason;
}

struct Module {
  OpenDecoderFunction open;
  SetInterruptionFunction setInterruption;
};

// The module stays loaded for the life of the process: its clips and the
// frames they lend may outlive any one caller.
Module loadModule() {
  const std::string path = programLibrary(kDecoderModule);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    throw MediaError("cannot load FFmpeg's module '" + path +
                     "', which reads this input: " + loaderError(path));
  }
  void* open = dlsym(module, kOpenDecoderFunction);
  void* setInterruption = open ? dlsym(module, kSetInterruptionFunction) : nullptr;
  if (!setInterruption) {
    throw MediaError("'" + path + "' is not Vantrell's FFmpeg module: " + loaderError(path));
  }
  return {reinterpret_cast<OpenDecoderFunction>(open),
          reinterpret_cast<SetInterruptionFunction>(setInterruption)};
}

}  // namespace

SourceClip* openWithFfmpegModule(const std::string& path, IScriptEnvironment* env) {
  static const Module module = loadModule();
  // The module's reads stop on the program's own interruption.
  module.setInterruption(currentInterruption());
  return module.open(path.c_str(), env);
}

}  // namespace vantrell::media
