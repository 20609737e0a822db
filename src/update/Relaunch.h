#pragma once

#include <string>

#include "platform/Platform.h"

namespace vandrel {

// The update command: waits for the main application, then installs `source` into `target`
// while the progress dialog runs.
void Relaunch(const platform::Platform& platform, std::wstring source, std::wstring target);

}  // namespace vandrel
