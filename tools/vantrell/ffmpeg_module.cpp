#include "tools/vantrell/ffmpeg_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include "media/decoder_module.h"
#include "media/interrupt.h"

namespace vantrell::tool {

std::string besideProgram(const std::string& name) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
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
  media::OpenDecoderFunction open;
  media::SetInterruptFlagFunction setInterruptFlag;
};

// The module stays loaded for the life of the process: its clips and the
// frames they lend may outlive any one caller.
Module loadModule() {
  const std::string path = besideProgram(media::kDecoderModule);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    throw media::MediaError("cannot load FFmpeg's module '" + path +
                            "', which reads this input: " + loaderError(path));
  }
  void* open = dlsym(module, media::kOpenDecoderFunction);
  void* setFlag = open ? dlsym(module, media::kSetInterruptFlagFunction) : nullptr;
  if (!setFlag) {
    throw media::MediaError("'" + path + "' is not Vantrell's FFmpeg module: " + loaderError(path));
  }
  return {reinterpret_cast<media::OpenDecoderFunction>(open),
          reinterpret_cast<media::SetInterruptFlagFunction>(setFlag)};
}

}  // namespace

media::SourceClip* openWithFfmpegModule(const std::string& path, IScriptEnvironment* env) {
  static const Module module = loadModule();
  // The module's reads stop on the program's own flag.
  module.setInterruptFlag(media::interruptFlag());
  return module.open(path.c_str(), env);
}

}  // namespace vantrell::tool
