// Loads a plug-in DLL through the project's own host, as the program does,
// and lists what it registered. Linked statically, so that the process holds
// no runtime DLL but those the plug-in brings from its own folder.
//
//   host_load_probe.exe C:\path\to\Vantrell.dll
//
// Exits 0 when the plug-in loaded and registered its functions, 2 when the
// host could not load it, 1 otherwise.
#include <cstdio>
#include <exception>

#include "host/host_environment.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_load_probe PATH\\TO\\PLUGIN.dll\n");
    return 1;
  }
  vantrell::host::HostEnvironment env;
  try {
    const std::string description = env.LoadPlugin(argv[1]);
    std::printf("loaded: %s: %s\n", argv[1], description.c_str());
  } catch (const std::exception& e) {
    std::printf("not loaded: %s\n", e.what());
    return 2;
  }
  const auto functions = env.Functions();
  for (const auto& f : functions) std::printf("  %s \"%s\"\n", f.name.c_str(), f.params.c_str());
  return functions.size() == 3 ? 0 : 1;
}
