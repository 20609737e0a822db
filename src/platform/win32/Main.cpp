// The Windows program's entry point and composition root: it picks the Win32 bodies of every
// platform seam and runs the application object.

#include "framework/Application.h"
#include "log/Log.h"
#include "platform/Platform.h"
#include "platform/win32/Eject.h"
#include "platform/win32/Update.h"
#include "platform/win32/Win32.h"
#include "platform/win32/Windows.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace vandrel;
  win32::LogPlatform log;
  SetLogPlatform(&log);

  win32::StartupPlatform startup;
  win32::WaitPlatform wait;
  win32::EjectPlatform eject;
  win32::DialogPlatform dialog;
  win32::InstallPlatform install;
  const platform::Platform platform{startup, wait, eject, dialog, install};
  return framework::RunApplication(platform);
}
