#include "eject/Unmount.h"

#include "app/Wait.h"
#include "eject/Eject.h"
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
  // The platform names the volume from the argument: on Windows by the drive letter, its
  // first unit; on Linux by the whole argument, a path on the volume or its device node.
  return EjectDrive(platform.eject, std::move(drive)) ? 1 : 0;
}

}  // namespace vandrel
