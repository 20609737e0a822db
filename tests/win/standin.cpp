// A stand-in for the main application: it holds the named mutex that says the main
// application runs, for the given number of seconds or until STOP_FILE exists, then ends and
// so lets it go.
//   vandrel_standin.exe SECONDS [STOP_FILE [denied]]
// With "denied" the mutex is made with an empty access list, which grants nobody any access:
// a helper sees that it exists but cannot open it, as a helper run without elevation finds the
// mutex of a main application that runs elevated.

#include <cstdio>
#include <cwchar>

#include "platform/win32/Windows.h"

int wmain(int argc, wchar_t** argv) {
  const bool denied = argc == 4 && std::wcscmp(argv[3], L"denied") == 0;
  if (argc < 2 || argc > 4 || (argc == 4 && !denied)) {
    std::fputs("usage: vandrel_standin SECONDS [STOP_FILE [denied]]\n", stderr);
    return 2;
  }
  const int seconds = static_cast<int>(std::wcstol(argv[1], nullptr, 10));
  SECURITY_DESCRIPTOR descriptor;
  ACL empty;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  if (denied && (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
                 !::InitializeAcl(&empty, sizeof empty, ACL_REVISION) ||
                 !::SetSecurityDescriptorDacl(&descriptor, TRUE, &empty, FALSE))) {
    return 1;
  }
  HANDLE mutex = ::CreateMutexW(denied ? &attributes : nullptr, FALSE, L"VANDREL_MUTEX_OBJECT");
  if (mutex == nullptr) return 1;
  std::puts("holding");
  std::fflush(stdout);
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  while (::GetTickCount64() < deadline) {
    if (argc >= 3 && ::GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES) break;
    ::Sleep(100);
  }
  ::CloseHandle(mutex);
  return 0;
}
