#include "framework/Application.h"

namespace vandrel::framework {
namespace {
Application* g_application = nullptr;
}

Application::Application() { g_application = this; }

Application::~Application() {
  if (g_application == this) g_application = nullptr;
}

bool Application::InitInstance() { return true; }

Application* Application::Current() { return g_application; }

int RunApplication(const platform::Platform& platform) {
  Application* application = Application::Current();
  if (application == nullptr) return 0;
  application->platform_ = &platform;
  try {
    application->InitInstance();
  } catch (...) {
    // Nothing reaches the exit status: the main application does not read it.
  }
  return 0;
}

}  // namespace vandrel::framework
