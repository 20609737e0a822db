// The Linux program's entry point and composition root: it picks the Linux bodies of every
// platform seam and runs the application object.

#include "framework/Application.h"
#include "log/Log.h"
#include "platform/Platform.h"
#include "platform/posix/Eject.h"
#include "platform/posix/Posix.h"
#include "platform/posix/Update.h"

int main(int argc, char** argv) {
  using namespace vandrel;
  posix::LogPlatform log;
  SetLogPlatform(&log);

  posix::StartupPlatform startup(argc, argv);
  posix::WaitPlatform wait;
  posix::EjectPlatform eject;
  posix::DialogPlatform dialog;
  posix::InstallPlatform install;
  const platform::Platform platform{startup, wait, eject, dialog, install};
  return framework::RunApplication(platform);
}
