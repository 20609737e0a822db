#pragma once

#include <string>

#include "platform/Platform.h"

namespace vandrel {

// The unmount command: waits for the main application, then ejects the drive. 0 when the wait
// refuses, otherwise 1 when the eject went through and 0 when it did not.
int Unmount(const platform::Platform& platform, std::wstring drive);

}  // namespace vandrel
