#include "eject/Unmount.h"

#include "app/Wait.h"
#include "log/Log.h"

namespace vandrel {

int Unmount(const platform::Platform& platform, std::wstring drive) {
  WriteLog(LogLevel::Info, L"[Helper]Unmount was visited.");
  if (!WaitForMainApplication(platform.wait,
                              L"We can't eject your Vandrel drive now, please ensure you have "
                              L"closed all files inside your Vandrel drive and try again.",
                              L"Vandrel - Eject Drive")) {
    return 0;
  }
  return 0;
}

}  // namespace vandrel
