#include "app/Wait.h"

#include "log/Log.h"

namespace vandrel {
namespace {
constexpr int kPauseMilliseconds = 3000;

// Only a lock that this probe took says that the main application has ended. A lock that cannot
// be looked at counts as held: two helpers that both went on without it ran their post-install
// batches at the same time, and on Windows a mutex that the helper may not open is the mutex of
// a main application that runs elevated.
bool MayBeRunning(platform::MutexProbe probe) { return probe != platform::MutexProbe::kCreated; }
}  // namespace

bool WaitForMainApplication(platform::WaitPlatform& platform, std::wstring text,
                            std::wstring caption) {
  // The main application holds the mutex while it runs; we only test whether it exists.
  if (!MayBeRunning(platform.ProbeMainApplicationMutex())) return true;

  WriteLog(LogLevel::Info, L"[Helper]Vandrel.exe is still alive, wait for it to terminate itself.");
  platform.Sleep(kPauseMilliseconds);

  if (!MayBeRunning(platform.ProbeMainApplicationMutex())) return true;

  platform.ShowRefusal(text, caption);
  return false;
}

}  // namespace vandrel
