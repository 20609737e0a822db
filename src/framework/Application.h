#pragma once

#include "platform/Platform.h"

namespace vandrel::framework {

// The application object: exactly one exists, a static constructed before start-up. The
// entry point hands it the platform and runs InitInstance; the program has no main window,
// so the process ends with status 0 as soon as InitInstance returns.
class Application {
 public:
  Application();
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application's own start-up; the framework's base step does nothing and gives true.
  virtual bool InitInstance();

  static Application* Current();

 protected:
  const platform::Platform& platform() const { return *platform_; }

 private:
  friend int RunApplication(const platform::Platform& platform);
  const platform::Platform* platform_ = nullptr;
};

// Runs the one application object's InitInstance and gives the exit status: 0, whatever the
// command did, an escaped exception included.
int RunApplication(const platform::Platform& platform);

}  // namespace vandrel::framework
