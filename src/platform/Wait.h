#pragma once

#include <string>

namespace vandrel::platform {

// The outcomes of one probe of the main application's named mutex.
enum class MutexProbe {
  kAlreadyExisted,  // the main application (or another holder) has it; the probe's own handle
                    // is closed again before the probe returns
  kCreated,         // this probe created it: the process keeps it until it ends
  kCannotTell,      // the lock cannot be looked at, or its place cannot be trusted: the main
                    // application is taken to run, so that nothing runs beside it (Linux, whose
                    // lock lies in a folder that another user may have made; Windows, where the
                    // mutex could neither be created nor opened)
};

// What the wait for the main application needs of the platform.
class WaitPlatform {
 public:
  virtual ~WaitPlatform() = default;
  // Creates or opens the mutex named "VANDREL_MUTEX_OBJECT", not owned.
  virtual MutexProbe ProbeMainApplicationMutex() = 0;
  virtual void Sleep(int milliseconds) = 0;
  // Shows the error box with one OK button and returns once the user has closed it.
  virtual void ShowRefusal(const std::wstring& text, const std::wstring& caption) = 0;
};

}  // namespace vandrel::platform
