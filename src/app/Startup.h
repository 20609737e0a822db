#pragma once

#include <string>

#include "platform/Startup.h"

namespace vandrel {

// The two commands a command line can run.
class Commands {
 public:
  virtual ~Commands() = default;
  virtual void Relaunch(std::wstring source, std::wstring target) = 0;
  virtual int Unmount(std::wstring drive) = 0;
};

// Start-up: registers the common controls, logs the start line and every argument after the
// program's path, and runs at most one command:
//   3 arguments, "unmount" DRIVE          -> Unmount(DRIVE)
//   4 arguments, "update" SOURCE TARGET   -> Relaunch(SOURCE, TARGET)
// The command words match exactly and case-sensitively; every other command line runs nothing.
void RunStartup(platform::StartupPlatform& platform, Commands& commands);

}  // namespace vandrel
