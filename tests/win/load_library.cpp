// A program that loads a DLL by its bare name, as the helper's system DLLs do when they load one
// on demand. Built twice for the planted-DLL test: with the system's default search order, and
// with the helper's start-up hook (DllSearch.cpp) linked in.
//   vandrel_load_library.exe NAME
// Prints the path the DLL was loaded from; exit status 1 when it could not be loaded.

#include <cstdio>

#include "platform/win32/Windows.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: vandrel_load_library NAME\n", stderr);
    return 2;
  }
  const HMODULE module = ::LoadLibraryW(argv[1]);
  if (module == nullptr) return 1;
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(module, path, MAX_PATH);
  std::printf("%ls\n", path);
  return 0;
}
