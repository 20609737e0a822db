#include "platform/win32/Win32.h"
#include "platform/win32/Windows.h"

namespace vandrel::win32 {

platform::MutexProbe WaitPlatform::ProbeMainApplicationMutex() {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"VANDREL_MUTEX_OBJECT");
  if (mutex == nullptr) return platform::MutexProbe::kFailed;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return platform::MutexProbe::kAlreadyExisted;
  }
  // Created here: the handle stays open until the process ends, so the mutex exists for as
  // long as the helper runs.
  return platform::MutexProbe::kCreated;
}

void WaitPlatform::Sleep(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

void WaitPlatform::ShowRefusal(const std::wstring& text, const std::wstring& caption) {
  ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR | MB_OK);
}

}  // namespace vandrel::win32
