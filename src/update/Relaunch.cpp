#include "update/Relaunch.h"

#include "app/Wait.h"
#include "log/Log.h"

namespace vandrel {

void Relaunch(const platform::Platform& platform, std::wstring source, std::wstring target) {
  WriteLog(LogLevel::Info, L"[Helper]Relaunch was visited.");
  if (!WaitForMainApplication(platform.wait,
                              L"We can't update your Vandrel software now, please ensure you have "
                              L"closed all files inside your Vandrel drive and try again.",
                              L"Vandrel - Check for Update")) {
    return;
  }
}

}  // namespace vandrel
