#include <cstdio>

#include "platform/win32/Win32.h"
#include "platform/win32/Windows.h"

namespace vandrel::win32 {

platform::MutexProbe WaitPlatform::ProbeMainApplicationMutex() {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"VANDREL_MUTEX_OBJECT");
  if (mutex == nullptr) {
    const DWORD error = ::GetLastError();
    // The mutex exists, but its access list does not let this user open it: a main application
    // that runs elevated made it with the administrators' default access list (seen under Wine
    // with a mutex whose list grants nobody anything: error 5). It runs.
    if (error == ERROR_ACCESS_DENIED) return platform::MutexProbe::kAlreadyExisted;
    // Anything else (another kind of object under the name: error 6) leaves it unknown whether
    // the main application runs; it is taken to run, as on Linux, so that nothing runs beside it.
    return CannotTell(error);
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return platform::MutexProbe::kAlreadyExisted;
  }
  // Created here: the handle stays open until the process ends, so the mutex exists for as
  // long as the helper runs.
  return platform::MutexProbe::kCreated;
}

// Standard error says why, once per reason (the wait probes twice).
platform::MutexProbe WaitPlatform::CannotTell(unsigned long error) {
  if (error != told_) {
    std::fprintf(stderr,
                 "Cannot tell whether the main application runs: CreateMutexW failed with error "
                 "%lu\n",
                 error);
    told_ = error;
  }
  return platform::MutexProbe::kCannotTell;
}

void WaitPlatform::Sleep(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

void WaitPlatform::ShowRefusal(const std::wstring& text, const std::wstring& caption) {
  ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR | MB_OK);
}

}  // namespace vandrel::win32
