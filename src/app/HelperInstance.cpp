// The process's one application object and the completion message, both made during static
// initialisation, in this order, before the entry point runs.

#include "app/Helper.h"
#include "framework/Messages.h"
#include "platform/Messages.h"

namespace vandrel {

Helper theApp;

const unsigned WM_EVENT_UPDATE_UI = platform::RegisterMessageName(L"WM_EVENT_UPDATE_UI");

}  // namespace vandrel
