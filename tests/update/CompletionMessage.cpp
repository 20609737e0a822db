// The completion message, registered as the program registers it in its own start-up unit,
// which the tests do not link.

#include "framework/Messages.h"
#include "platform/Messages.h"

namespace vandrel {

const unsigned WM_EVENT_UPDATE_UI = platform::RegisterMessageName(L"WM_EVENT_UPDATE_UI");

}  // namespace vandrel
