// A stand-in for the main application: it holds the named mutex that says the main
// application runs, for the given number of seconds or until STOP_FILE exists, then ends and
// so lets it go.
//   vandrel_standin.exe SECONDS [STOP_FILE]

#include <cstdio>
#include <cwchar>

#include "platform/win32/Windows.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: vandrel_standin SECONDS [STOP_FILE]\n", stderr);
    return 2;
  }
  const int seconds = static_cast<int>(std::wcstol(argv[1], nullptr, 10));
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"VANDREL_MUTEX_OBJECT");
  if (mutex == nullptr) return 1;
  std::puts("holding");
  std::fflush(stdout);
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  while (::GetTickCount64() < deadline) {
    if (argc == 3 && ::GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES) break;
    ::Sleep(100);
  }
  ::CloseHandle(mutex);
  return 0;
}
