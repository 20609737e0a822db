/*
 * Logs how the process was started, then hands the command line to at most one command.
 */
#include "app/Startup.h"

#include <cstdint>
#include <vector>

#include "log/Log.h"

namespace vandrel {

void RunStartup(platform::StartupPlatform& platform, Commands& commands) {
  platform.RegisterCommonControls();
  // ReadUpdate finds a run by this exact text and expects the parameter lines directly after it.
  WriteLog(LogLevel::Info, L"[Helper]InitInstance visited.");

  const std::vector<std::wstring> args = platform.CommandLineArguments();
  // An update logs 1 for its word, 2 for SOURCE and 3 for TARGET.
  for (std::size_t i = 1; i < args.size(); ++i) {
    WriteLog(LogLevel::Info, L"[Helper]CommandLine. Parameter: %d. Content: %s",
             static_cast<std::int32_t>(i), args[i]);
  }

  if (args.size() == 3 && args[1] == L"unmount") {
    commands.Unmount(args[2]);
  } else if (args.size() == 4 && args[1] == L"update") {
    commands.Relaunch(args[2], args[3]);
  }
}

}  // namespace vandrel
