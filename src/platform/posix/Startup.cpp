#include "platform/posix/Posix.h"

namespace vandrel::posix {

std::vector<std::wstring> StartupPlatform::CommandLineArguments() {
  // The arguments arrive already split, as the shell or the caller's exec split them.
  std::vector<std::wstring> args;
  args.reserve(static_cast<std::size_t>(argc_));
  for (int i = 0; i < argc_; ++i) args.push_back(WidePath(argv_[i]));
  return args;
}

}  // namespace vandrel::posix
