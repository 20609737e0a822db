#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/RealPlatform.h"

namespace vandrel::testing {

// A D-Bus message bus of our own (dbus-daemon), for one test. `skip` says why none could be
// started.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  std::string address;
  std::string skip;

 private:
  TempFolder folder_;
  pid_t daemon_ = -1;
};

// What the stand-in publishes, under udisks2's own object paths and interface names.
struct Udisks2Model {
  struct Block {
    std::string name;  // /org/freedesktop/UDisks2/block_devices/NAME, /dev/NAME
    dev_t device = 0;
    std::string drive;  // a drive's name, or empty for none
    bool filesystem = false;
    std::vector<std::string> mount_points;
  };
  struct Drive {
    std::string name;  // /org/freedesktop/UDisks2/drives/NAME
    bool can_power_off = false;
  };
  std::vector<Block> blocks;
  std::vector<Drive> drives;
  // Calls answered with org.freedesktop.UDisks2.Error.DeviceBusy, as "Method NAME".
  std::set<std::string> refused;
};

// A stand-in udisks2 service on a bus: it owns org.freedesktop.UDisks2, answers the
// object manager's GetManagedObjects from the model, and records each Filesystem.Unmount,
// Drive.PowerOff and Drive.Eject as "Method NAME", with " (no interaction)" when the caller
// asked for no authentication prompt.
class Udisks2Standin {
 public:
  Udisks2Standin(const std::string& bus_address, Udisks2Model model);
  ~Udisks2Standin();
  bool ready() const { return ready_; }
  std::vector<std::string> Calls();

 private:
  void Serve(std::string bus_address);
  static void OnMethodCall(GDBusConnection* connection, const gchar* sender,
                           const gchar* object_path, const gchar* interface, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  GVariant* ManagedObjects() const;

  Udisks2Model model_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool ready_ = false;
  std::thread thread_;
};

}  // namespace vandrel::testing
