#pragma once

#include "framework/Application.h"

namespace vandrel {

// The helper's application object. It has no main window: InitInstance runs the command
// line's one command to its end, after which the process exits with status 0.
class Helper : public framework::Application {
 public:
  bool InitInstance() override;
};

}  // namespace vandrel
