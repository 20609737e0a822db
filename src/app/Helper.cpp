/*
 * Connects the application object to the start-up sequence, through an adapter that passes each
 * command on to the function that carries it out.
 */
#include "app/Helper.h"

#include "app/Startup.h"
#include "eject/Unmount.h"
#include "update/Relaunch.h"

namespace vandrel {
namespace {

class PlatformCommands : public Commands {
 public:
  explicit PlatformCommands(const platform::Platform& platform) : platform_(platform) {}
  void Relaunch(std::wstring source, std::wstring target) override {
    // The qualifier is needed: a plain Relaunch would find this member instead.
    vandrel::Relaunch(platform_, std::move(source), std::move(target));
  }
  int Unmount(std::wstring drive) override { return vandrel::Unmount(platform_, std::move(drive)); }

 private:
  // Held by reference, so the platform must outlive this object.
  const platform::Platform& platform_;
};

}  // namespace

bool Helper::InitInstance() {
  framework::Application::InitInstance();
  PlatformCommands commands(platform());
  RunStartup(platform().startup, commands);
  return true;
}

}  // namespace vandrel
