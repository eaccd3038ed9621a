// Plug-in libraries loaded by path (dlopen, or LoadLibrary on Windows), and
// their entry point called with the host's environment.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/host_interface.h"

namespace vantrell::host {

// A loaded plug-in library.
struct PluginInfo {
  std::string path;
  std::string description;
};

class PluginLoader {
 public:
  PluginLoader() = default;
  // Unloads the libraries, the last loaded first.
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // Loads `path`, calls its entry point with `env` and returns its
  // description. Throws AvisynthError "LoadPlugin: ..." for a missing file, a
  // library without the entry point or a failing entry. `mark` runs under
  // the loader's lock just before the entry point, so no other load is
  // half-way then; for a failing entry, the function it returned runs before
  // the library is unloaded, so that nothing left behind points into it. A
  // loaded library stays loaded while the loader lives.
  using Undo = std::function<void()>;
  std::string load(const std::string& path, IScriptEnvironment* env,
                   const std::function<Undo()>& mark);
  std::vector<PluginInfo> plugins() const;

 private:
  mutable std::mutex mutex_;
  std::vector<void*> handles_;
  std::vector<PluginInfo> plugins_;
};

}  // namespace vantrell::host
