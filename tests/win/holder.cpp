// Holds a file as another program would while the helper updates it: open, or loaded as a DLL.
//   vandrel_holder.exe open FILE STOP_FILE [MILLISECONDS]
//     opens FILE for reading, shared for reading only: neither for writing nor for deletion, as
//     an editor or a virus scanner may hold it.
//   vandrel_holder.exe load FILE STOP_FILE [MILLISECONDS]
//     loads FILE with LoadLibraryW: its image stays mapped, as a DLL of a running program is.
// Prints "holding" once it holds the file, then lets go when STOP_FILE exists (looked at every
// 10 ms) or after MILLISECONDS (default two minutes, so that a test that fails leaves nothing
// behind for long), prints "released" and ends. Exit status 1, with the error, when the file
// could not be held.

#include <cstdio>
#include <cwchar>

#include "platform/win32/Windows.h"

int wmain(int argc, wchar_t** argv) {
  const bool open = argc >= 4 && std::wcscmp(argv[1], L"open") == 0;
  const bool load = argc >= 4 && std::wcscmp(argv[1], L"load") == 0;
  if ((!open && !load) || argc > 5) {
    std::fputs("usage: vandrel_holder open|load FILE STOP_FILE [MILLISECONDS]\n", stderr);
    return 2;
  }
  const ULONGLONG hold = argc == 5 ? std::wcstoull(argv[4], nullptr, 10) : 120000;
  HANDLE file = INVALID_HANDLE_VALUE;
  HMODULE module = nullptr;
  if (open) {
    file = ::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  } else {
    module = ::LoadLibraryW(argv[2]);
  }
  if (file == INVALID_HANDLE_VALUE && module == nullptr) {
    std::printf("cannot hold: error %lu\n", ::GetLastError());
    return 1;
  }
  std::puts("holding");
  std::fflush(stdout);
  const ULONGLONG deadline = ::GetTickCount64() + hold;
  while (::GetTickCount64() < deadline &&
         ::GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES) {
    ::Sleep(10);
  }
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  if (module != nullptr) ::FreeLibrary(module);
  std::puts("released");
  std::fflush(stdout);
  return 0;
}
