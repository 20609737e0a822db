#include "app/Wait.h"

#include "log/Log.h"

namespace vandrel {
namespace {
constexpr int kPauseMilliseconds = 3000;
}

bool WaitForMainApplication(platform::WaitPlatform& platform, std::wstring text,
                            std::wstring caption) {
  using platform::MutexProbe;
  // The main application holds the mutex while it runs; we only test whether it exists.
  if (platform.ProbeMainApplicationMutex() != MutexProbe::kAlreadyExisted) return true;

  WriteLog(LogLevel::Info, L"[Helper]Vandrel.exe is still alive, wait for it to terminate itself.");
  platform.Sleep(kPauseMilliseconds);

  if (platform.ProbeMainApplicationMutex() != MutexProbe::kAlreadyExisted) return true;

  platform.ShowRefusal(text, caption);
  return false;
}

}  // namespace vandrel
