/*
 * Registers window messages by name: equal names share one number, 0 means failure.
 */
#include "platform/Messages.h"
#include "platform/win32/Windows.h"

namespace vandrel::platform {

unsigned RegisterMessageName(const wchar_t* name) { return ::RegisterWindowMessageW(name); }

}  // namespace vandrel::platform
