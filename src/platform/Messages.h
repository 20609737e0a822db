#pragma once

namespace vandrel::platform {

// The message number the window system assigns to `name`; the same name gives the same
// number for the life of the process. 0 when it cannot be registered.
unsigned RegisterMessageName(const wchar_t* name);

}  // namespace vandrel::platform
