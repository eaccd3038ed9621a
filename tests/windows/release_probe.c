/* Loads a plug-in DLL by its full path and checks where every module of the
 * process came from. Plain C, linked statically, so that the probe itself
 * brings no runtime DLL that the plug-in could borrow.
 *
 *   release_probe.exe [--plain] C:\path\to\Vantrell.dll
 *
 * --plain loads with LoadLibraryA alone, which does not search the DLL's own
 * folder for the DLLs it imports. Prints each module that is not Windows'
 * own; exits 0 when the DLL loaded, exports the entry point and every
 * module outside the Windows folder came from the DLL's folder, 2 when the
 * DLL did not load, 1 otherwise. */
#include <stdio.h>
#include <string.h>
/* tlhelp32.h needs the types of windows.h. */
/* clang-format off */
#include <windows.h>
#include <tlhelp32.h>
/* clang-format on */

static int startsWith(const char* text, const char* prefix) {
  return _strnicmp(text, prefix, strlen(prefix)) == 0;
}

int main(int argc, char** argv) {
  const int plain = argc == 3 && strcmp(argv[1], "--plain") == 0;
  if (argc != 2 + plain) {
    fprintf(stderr, "usage: release_probe [--plain] PATH\\TO\\PLUGIN.dll\n");
    return 1;
  }
  const char* path = argv[1 + plain];
  char folder[MAX_PATH], windows[MAX_PATH];
  if (!GetFullPathNameA(path, MAX_PATH, folder, NULL) || !GetWindowsDirectoryA(windows, MAX_PATH)) {
    fprintf(stderr, "release_probe: cannot resolve %s\n", path);
    return 1;
  }
  char* slash = strrchr(folder, '\\');
  if (slash) slash[1] = '\0';

  HMODULE dll =
      plain ? LoadLibraryA(path) : LoadLibraryExA(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!dll) {
    printf("not loaded: %s (error %lu)\n", path, GetLastError());
    return 2;
  }
  int ok = GetProcAddress(dll, "_AvisynthPluginInit2@4") != NULL;
  if (!ok) printf("no export _AvisynthPluginInit2@4\n");

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  MODULEENTRY32 m;
  m.dwSize = sizeof m;
  if (snap == INVALID_HANDLE_VALUE || !Module32First(snap, &m)) {
    fprintf(stderr, "release_probe: cannot list the modules\n");
    return 1;
  }
  char self[MAX_PATH];
  GetModuleFileNameA(NULL, self, MAX_PATH);
  do {
    if (_stricmp(m.szExePath, self) == 0 || startsWith(m.szExePath, windows)) continue;
    const int fromFolder = startsWith(m.szExePath, folder);
    printf("%s: %s\n", fromFolder ? "from the plug-in's folder" : "FROM ELSEWHERE", m.szExePath);
    ok = ok && fromFolder;
  } while (Module32Next(snap, &m));
  CloseHandle(snap);
  return ok ? 0 : 1;
}
