#pragma once

#include <string>
#include <vector>

namespace vandrel::platform {

// What start-up needs of the platform.
class StartupPlatform {
 public:
  virtual ~StartupPlatform() = default;
  // Registers the common-control classes (the progress bar among them); the result is ignored.
  virtual void RegisterCommonControls() = 0;
  // The process's arguments, argument 0 being the program's path as written on the command
  // line; empty when the command line cannot be split.
  virtual std::vector<std::wstring> CommandLineArguments() = 0;
};

}  // namespace vandrel::platform
