#pragma once

#include <string>

#include "platform/Wait.h"

namespace vandrel {

// Tells a command whether it may go on: true at once when the main application is not
// running, true when it ends within one pause of 3000 ms, otherwise false once the user has
// closed the refusal box with the command's own text and caption. A lock that cannot be looked
// at (MutexProbe::kCannotTell) counts as a running main application.
bool WaitForMainApplication(platform::WaitPlatform& platform, std::wstring text,
                            std::wstring caption);

}  // namespace vandrel
