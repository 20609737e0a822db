#pragma once

namespace vandrel {

// The completion message that the install worker posts to the progress dialog: the number
// registered for the name "WM_EVENT_UPDATE_UI", once, during static initialisation.
extern const unsigned WM_EVENT_UPDATE_UI;

}  // namespace vandrel
