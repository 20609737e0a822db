// The eject request on Linux goes through udisks2, the desktop's own route: it needs no root,
// and udisks2 applies the desktop's policy, refusing a busy disk or one the system runs from.
// The helper never writes to sysfs itself ("remove", "delete"): that would bypass the policy.

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/posix/Eject.h"

namespace vandrel::posix {
namespace {

constexpr char kService[] = "org.freedesktop.UDisks2";
constexpr char kManager[] = "/org/freedesktop/UDisks2";
constexpr char kBlock[] = "org.freedesktop.UDisks2.Block";
constexpr char kFilesystem[] = "org.freedesktop.UDisks2.Filesystem";
constexpr char kDrive[] = "org.freedesktop.UDisks2.Drive";
// Flushing a large stick before its power goes can take a while; a hung service must still
// not hold the helper for ever.
constexpr int kCallTimeoutMs = 5 * 60 * 1000;

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantDeleter {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct CharDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectDeleter>;
using Variant = std::unique_ptr<GVariant, VariantDeleter>;
using Error = std::unique_ptr<GError, ErrorDeleter>;
using Text = std::unique_ptr<gchar, CharDeleter>;

struct BlockObject {
  std::string path;
  guint64 device_number = 0;
  std::string drive;
  bool mounted = false;  // has a file system with at least one mount point
};

struct DriveObject {
  std::string path;
  bool can_power_off = false;
};

// A connection of our own to the system bus: the address is looked up at each request, so
// DBUS_SYSTEM_BUS_ADDRESS is honoured, and nothing is kept once the request is answered.
Connection ConnectToSystemBus() {
  GError* error = nullptr;
  Text address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  Error address_error(error);
  if (!address) return nullptr;
  error = nullptr;
  Connection connection(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  Error connection_error(error);
  return connection;
}

// No password prompt: the helper has nobody to answer it, and an eject the user may not make
// without one is refused like any other.
GVariant* NoInteraction() {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "auth.no_user_interaction", g_variant_new_boolean(TRUE));
  return g_variant_new("(a{sv})", &options);
}

// 0 when the call succeeded; a refusal when udisks2 answered with one of its errors;
// a failure when the call did not reach it.
std::int32_t Call(GDBusConnection* connection, const std::string& path, const char* interface,
                  const char* method) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(connection, kService, path.c_str(), interface, method,
                                            NoInteraction(), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            kCallTimeoutMs, nullptr, &error));
  Error call_error(error);
  if (reply) return platform::kConfigSuccess;
  Text remote(call_error ? g_dbus_error_get_remote_error(call_error.get()) : nullptr);
  const std::string udisks_error = "org.freedesktop.UDisks2.Error.";
  if (remote && std::string(remote.get()).compare(0, udisks_error.size(), udisks_error) == 0) {
    return kConfigVetoed;
  }
  return kConfigFailure;
}

void ReadObjects(GVariant* managed, std::vector<BlockObject>& blocks,
                 std::vector<DriveObject>& drives) {
  GVariantIter objects;
  g_variant_iter_init(&objects, managed);
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  while (g_variant_iter_next(&objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    Variant owned_interfaces(interfaces);
    if (Variant block{g_variant_lookup_value(interfaces, kBlock, G_VARIANT_TYPE_VARDICT)}) {
      BlockObject object;
      object.path = path;
      g_variant_lookup(block.get(), "DeviceNumber", "t", &object.device_number);
      const gchar* drive = nullptr;
      if (g_variant_lookup(block.get(), "Drive", "&o", &drive)) object.drive = drive;
      if (Variant filesystem{
              g_variant_lookup_value(interfaces, kFilesystem, G_VARIANT_TYPE_VARDICT)}) {
        Variant mount_points(g_variant_lookup_value(filesystem.get(), "MountPoints",
                                                    G_VARIANT_TYPE_BYTESTRING_ARRAY));
        object.mounted = mount_points && g_variant_n_children(mount_points.get()) > 0;
      }
      blocks.push_back(std::move(object));
    }
    if (Variant drive{g_variant_lookup_value(interfaces, kDrive, G_VARIANT_TYPE_VARDICT)}) {
      DriveObject object;
      object.path = path;
      gboolean can_power_off = FALSE;
      g_variant_lookup(drive.get(), "CanPowerOff", "b", &can_power_off);
      object.can_power_off = can_power_off;
      drives.push_back(std::move(object));
    }
  }
}

}  // namespace

std::int32_t EjectThroughUdisks2(const std::vector<dev_t>& disks) {
  const Connection connection = ConnectToSystemBus();
  if (!connection) return kConfigFailure;

  GError* error = nullptr;
  Variant managed(g_dbus_connection_call_sync(
      connection.get(), kService, kManager, "org.freedesktop.DBus.ObjectManager",
      "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error));
  Error managed_error(error);
  if (!managed) return kConfigFailure;
  Variant objects(g_variant_get_child_value(managed.get(), 0));
  std::vector<BlockObject> blocks;
  std::vector<DriveObject> all_drives;
  ReadObjects(objects.get(), blocks, all_drives);

  // The drives that hold the disks, in udisks2's order.
  std::vector<DriveObject> drives;
  for (const DriveObject& drive : all_drives) {
    const bool holds = std::any_of(blocks.begin(), blocks.end(), [&](const BlockObject& block) {
      return block.drive == drive.path &&
             std::find(disks.begin(), disks.end(), block.device_number) != disks.end();
    });
    if (holds) drives.push_back(drive);
  }
  if (drives.empty()) return kConfigNoSuchDevice;

  // First every mounted file system on those drives, partitions included.
  for (const BlockObject& block : blocks) {
    const bool on_drive = std::any_of(drives.begin(), drives.end(), [&](const DriveObject& drive) {
      return drive.path == block.drive;
    });
    if (!on_drive || !block.mounted) continue;
    if (const std::int32_t result = Call(connection.get(), block.path, kFilesystem, "Unmount")) {
      return result;
    }
  }

  // Powering off one drive cuts the power of the whole device, the drives beside it included.
  const auto powered = std::find_if(drives.begin(), drives.end(),
                                    [](const DriveObject& drive) { return drive.can_power_off; });
  if (powered != drives.end()) return Call(connection.get(), powered->path, kDrive, "PowerOff");
  for (const DriveObject& drive : drives) {
    if (const std::int32_t result = Call(connection.get(), drive.path, kDrive, "Eject")) {
      return result;
    }
  }
  return platform::kConfigSuccess;
}

}  // namespace vandrel::posix
