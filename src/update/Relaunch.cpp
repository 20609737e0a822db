#include "update/Relaunch.h"

#include "app/Wait.h"
#include "log/Log.h"
#include "update/InstallUpdateDialog.h"

namespace vandrel {

void Relaunch(const platform::Platform& platform, std::wstring source, std::wstring target) {
  WriteLog(LogLevel::Info, L"[Helper]Relaunch was visited.");
  if (!WaitForMainApplication(platform.wait,
                              L"We can't update your Vandrel software now, please ensure you have "
                              L"closed all files inside your Vandrel drive and try again.",
                              L"Vandrel - Check for Update")) {
    return;
  }
  // The installation runs only inside the dialog's life: the dialog ends on the worker's
  // completion message alone, so the process cannot end halfway through the installation.
  InstallUpdateDialog dialog(platform.dialog, platform.install, std::move(source),
                             std::move(target));
  dialog.DoModal();
}

}  // namespace vandrel
