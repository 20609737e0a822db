#include "app/Wait.h"

#include "log/Log.h"

namespace vandrel {
namespace {
constexpr int kPauseMilliseconds = 3000;

// A lock that cannot be looked at counts as held: two helpers that both went on without it ran
// their post-install batches at the same time.
bool MayBeRunning(platform::MutexProbe probe) {
  return probe == platform::MutexProbe::kAlreadyExisted ||
         probe == platform::MutexProbe::kCannotTell;
}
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
