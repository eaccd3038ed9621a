/*
 * Opens a plug-in library, finds its entry point and runs it, through small wrappers that hide the
 * platform's own loader. One mutex covers a whole load, so loads run one at a time and plugins()
 * waits for them. A library is recorded only after its entry point succeeds; when that fails, the
 * caller's undo function runs and the library is closed before the error is thrown.
 */
#include "host/plugin_loader.h"

#include <cctype>

#include "host/message_text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vantrell::host {
namespace {

#if defined(_WIN32)
// The 32-bit Windows export carries its decorated name; it is tried first.
constexpr const char* kEntryNames[] = {"_AvisynthPluginInit2@4", "AvisynthPluginInit2"};

// A DLL named with its folder finds the DLLs it imports in that folder, as a
// plug-in's release folder holds them; plain LoadLibraryA would look beside
// the program instead. The flag needs a full path.
HMODULE loadLibrary(const std::string& path) {
  if (path.find_first_of("\\/") == std::string::npos) return LoadLibraryA(path.c_str());
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
  // Zero means failure; a value of MAX_PATH or more is the buffer size needed, so full then holds
  // no usable path.
  if (n == 0 || n >= MAX_PATH) return LoadLibraryA(path.c_str());
  return LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* openLibrary(const std::string& path) {
  HMODULE handle = loadLibrary(path);
  if (!handle) {
    // Read at once, as later Windows calls may overwrite it.
    const DWORD code = GetLastError();
    char why[512] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   why, sizeof why, nullptr);
    std::string reason = why;
    // System messages end in a line break, which would split the error text.
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) {
      reason.pop_back();
    }
    throw AvisynthError(formatText("LoadPlugin: cannot load \"%s\": error %lu", path.c_str(),
                                   static_cast<unsigned long>(code)) +
                        (reason.empty() ? "" : " (" + reason + ")"));
  }
  return reinterpret_cast<void*>(handle);
}

void* symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void closeLibrary(void* handle) {
  FreeLibrary(static_cast<HMODULE>(handle));
}
#else
constexpr const char* kEntryNames[] = {"AvisynthPluginInit2"};

void* openLibrary(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the plug-in's symbols from libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw AvisynthError(formatText("LoadPlugin: cannot load \"%s\": %s", path.c_str(),
                                   why ? why : "unknown error"));
  }
  return handle;
}

void* symbol(void* handle, const char* name) {
  return dlsym(handle, name);
}

void closeLibrary(void* handle) {
  dlclose(handle);
}
#endif

PluginInitFunc findEntry(void* handle) {
  for (const char* name : kEntryNames) {
    if (void* sym = symbol(handle, name)) return reinterpret_cast<PluginInitFunc>(sym);
  }
  return nullptr;
}

}  // namespace

PluginLoader::~PluginLoader() {
  for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) closeLibrary(*it);
}

std::string PluginLoader::load(const std::string& path, IScriptEnvironment* env,
                               const std::function<Undo()>& mark) {
  // Held while init runs, so an entry point must not call load() or plugins() on this loader: the
  // mutex is not recursive.
  std::lock_guard<std::mutex> loading(mutex_);
  void* handle = openLibrary(path);
  const PluginInitFunc init = findEntry(handle);
  if (!init) {
    closeLibrary(handle);
    throw AvisynthError("LoadPlugin: \"" + path + "\" has no entry point AvisynthPluginInit2");
  }
  const Undo undo = mark();
  std::string error;
  const char* description = nullptr;
  try {
    description = init(env);
  } catch (const std::exception& e) {
    // Copied as text because the exception may depend on code in the library; it is gone before
    // closeLibrary runs.
    error = e.what();
  } catch (...) {
    error = "an exception that is not a std::exception";
  }
  if (!error.empty()) {
    undo();
    closeLibrary(handle);
    throw AvisynthError("LoadPlugin: the entry point of \"" + path + "\" failed: " + error);
  }
  // A null description becomes empty text; the copy does not depend on the plug-in's memory.
  std::string text = description ? description : "";
  handles_.push_back(handle);
  plugins_.push_back({path, text});
  return text;
}

std::vector<PluginInfo> PluginLoader::plugins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugins_;
}

}  // namespace vantrell::host
