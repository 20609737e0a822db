#pragma once

#include "platform/Dialog.h"
#include "platform/Eject.h"
#include "platform/Install.h"
#include "platform/Startup.h"
#include "platform/Wait.h"

namespace vandrel::platform {

// Every platform service the commands use, chosen by the entry point of each target and
// handed down; tests hand down fakes instead.
struct Platform {
  StartupPlatform& startup;
  WaitPlatform& wait;
  EjectPlatform& eject;
  DialogPlatform& dialog;
  InstallPlatform& install;
};

}  // namespace vandrel::platform
