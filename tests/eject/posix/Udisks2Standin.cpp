/*
 * Plays the UDisks2 service on a D-Bus daemon started just for the test, so unmount, eject and
 * power-off requests can be observed without touching real disks. The bus must be up first, since
 * the service connects to its address. The service runs a GLib main loop on its own thread: it
 * publishes objects from the model, takes the well-known name, then answers calls, recording those
 * that act on a device. The constructor waits until the name is owned or refused, and the
 * destructor stops the loop and joins the thread. The recorded calls are shared between threads
 * under a mutex.
 */
#include "eject/posix/Udisks2Standin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

extern char** environ;

namespace vandrel::testing {
namespace {

// GDBus checks incoming calls against this XML, so the handler is reached only for methods listed
// here with matching argument types. The GetManagedObjects type maps object path to interface name
// to property name to value.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects">
      <arg name="objects" type="a{oa{sa{sv}}}" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.UDisks2.Filesystem">
    <method name="Unmount"><arg name="options" type="a{sv}" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.UDisks2.Drive">
    <method name="Eject"><arg name="options" type="a{sv}" direction="in"/></method>
    <method name="PowerOff"><arg name="options" type="a{sv}" direction="in"/></method>
  </interface>
</node>)";

constexpr char kBlockPath[] = "/org/freedesktop/UDisks2/block_devices/";
constexpr char kDrivePath[] = "/org/freedesktop/UDisks2/drives/";

// Paths travel as byte arrays with a closing zero byte, because file names need not be UTF-8. The
// result is a floating reference, which the builder it is added to takes over.
GVariant* Bytestring(const std::string& text) { return g_variant_new_bytestring(text.c_str()); }

}  // namespace

PrivateBus::PrivateBus() {
  const std::string socket = (folder_.path() / "bus").string();
  const std::string config = (folder_.path() / "bus.conf").string();
  // The temporary stream is closed at the end of this statement, so the configuration is on disk
  // before the daemon starts.
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << socket << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  std::string config_arg = "--config-file=" + config;
  char program[] = "dbus-daemon";
  // Keeps the daemon in the spawned process; if it forked into the background, `daemon_` would
  // name a process that had already exited.
  char nofork[] = "--nofork";
  char* argv[] = {program, nofork, config_arg.data(), nullptr};
  // Quiet: it complains that it may not raise its descriptor limit.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawnp(&daemon_, program, &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    // posix_spawnp leaves the pid unspecified on failure, and the destructor must not signal it.
    daemon_ = -1;
    skip = "dbus-daemon (Debian's dbus package) is not installed";
    return;
  }
  // The socket file appearing is the sign that the daemon listens. The wait is at most 100 * 50
  // ms, or 5 seconds.
  for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // `daemon_` stays set here, so the destructor still ends a daemon that was too slow.
  if (!std::filesystem::exists(socket)) {
    skip = "dbus-daemon did not start";
    return;
  }
  address = "unix:path=" + socket;
}

PrivateBus::~PrivateBus() {
  // kill() with 0 or a negative pid would address a group of processes. For a real child, waitpid
  // after the signal reaps it, and only then is the folder with its socket destroyed.
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGTERM);
  ::waitpid(daemon_, nullptr, 0);
}

Udisks2Standin::Udisks2Standin(const std::string& bus_address, Udisks2Model model)
    : model_(std::move(model)) {
  std::promise<bool> started;
  std::future<bool> ready = started.get_future();
  // `started` can be captured by reference because the constructor waits for its value before
  // returning.
  thread_ = std::thread([this, bus_address, &started] {
    context_ = g_main_context_new();
    // GDBus delivers calls to the context that is the thread's default when an object is
    // registered. Without this they would go to the global context, which this thread does not
    // run.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    std::vector<guint> registrations;
    bool owned = false;
    if (connection && node) {
      static const GDBusInterfaceVTable vtable = {
          &Udisks2Standin::OnMethodCall, nullptr, nullptr, {}};
      auto publish = [&](const std::string& path, const char* interface) {
        registrations.push_back(g_dbus_connection_register_object(
            connection, path.c_str(), g_dbus_node_info_lookup_interface(node, interface), &vtable,
            this, nullptr, nullptr));
      };
      // The objects are registered before the name is requested, so a client that finds the name
      // also finds them.
      publish("/org/freedesktop/UDisks2", "org.freedesktop.DBus.ObjectManager");
      for (const auto& block : model_.blocks) {
        // A block without a file system gets no object to call, but still appears in the managed
        // objects.
        if (block.filesystem)
          publish(kBlockPath + block.name, "org.freedesktop.UDisks2.Filesystem");
      }
      for (const auto& drive : model_.drives) {
        publish(kDrivePath + drive.name, "org.freedesktop.UDisks2.Drive");
      }
      // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE; 1: the primary owner.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.UDisks2", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // No reply, like a missing connection, leaves `owned` false.
      if (reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        owned = answer == 1;
        g_variant_unref(reply);
      }
    }
    // Reported before the loop runs; calls that arrive in between wait on the context. If the name
    // was not obtained, the loop is skipped and the thread goes straight to cleanup.
    started.set_value(owned);
    if (owned) g_main_loop_run(loop_);
    for (guint id : registrations) g_dbus_connection_unregister_object(connection, id);
    if (node) g_dbus_node_info_unref(node);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  });
  ready_ = ready.get();
}

Udisks2Standin::~Udisks2Standin() {
  // Queued on the service's context, so that it ends the loop even before the loop runs.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        // Called directly from the destructor's thread, a quit could come before g_main_loop_run,
        // which marks the loop as running and so would lose it.
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  // The thread uses both the loop and the context, so they are released only after it has ended.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::vector<std::string> Udisks2Standin::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Builds from the innermost level outwards. Passing a builder's address for an "a..." part of a
// format ends that builder and takes its contents, so none is ended or cleared separately.
GVariant* Udisks2Standin::ManagedObjects() const {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  for (const auto& block : model_.blocks) {
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "Device", Bytestring("/dev/" + block.name));
    g_variant_builder_add(&properties, "{sv}", "DeviceNumber", g_variant_new_uint64(block.device));
    // An object path cannot be empty, so a block without a drive points to "/".
    const std::string drive = block.drive.empty() ? "/" : kDrivePath + block.drive;
    g_variant_builder_add(&properties, "{sv}", "Drive", g_variant_new_object_path(drive.c_str()));
    g_variant_builder_add(&interfaces, "{sa{sv}}", "org.freedesktop.UDisks2.Block", &properties);
    if (block.filesystem) {
      // The element type is fixed up front, so an unmounted file system yields a valid empty
      // array.
      GVariantBuilder mount_points;
      g_variant_builder_init(&mount_points, G_VARIANT_TYPE_BYTESTRING_ARRAY);
      for (const auto& point : block.mount_points) {
        g_variant_builder_add_value(&mount_points, Bytestring(point));
      }
      GVariantBuilder filesystem;
      g_variant_builder_init(&filesystem, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&filesystem, "{sv}", "MountPoints",
                            g_variant_builder_end(&mount_points));
      g_variant_builder_add(&interfaces, "{sa{sv}}", "org.freedesktop.UDisks2.Filesystem",
                            &filesystem);
    }
    g_variant_builder_add(&objects, "{oa{sa{sv}}}", (kBlockPath + block.name).c_str(), &interfaces);
  }
  for (const auto& drive : model_.drives) {
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "CanPowerOff",
                          g_variant_new_boolean(drive.can_power_off));
    g_variant_builder_add(&properties, "{sv}", "Ejectable", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&interfaces, "{sa{sv}}", "org.freedesktop.UDisks2.Drive", &properties);
    g_variant_builder_add(&objects, "{oa{sa{sv}}}", (kDrivePath + drive.name).c_str(), &interfaces);
  }
  // Floating as well; the method reply takes it over.
  return g_variant_new("(a{oa{sa{sv}}})", &objects);
}

// Runs on the service thread. `self` is the pointer given at registration.
void Udisks2Standin::OnMethodCall(GDBusConnection*, const gchar*, const gchar* object_path,
                                  const gchar*, const gchar* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer self) {
  auto* standin = static_cast<Udisks2Standin*>(self);
  const std::string name(method);
  // Answered without being recorded, so the log holds only actions on devices.
  if (name == "GetManagedObjects") {
    g_dbus_method_invocation_return_value(invocation, standin->ManagedObjects());
    return;
  }
  const std::string path(object_path);
  // Keeps the last part of the path: Unmount on ".../block_devices/sdb1" becomes "Unmount sdb1".
  std::string call = name + " " + path.substr(path.rfind('/') + 1);
  // Looked up before the suffix is added, so an entry such as "Unmount sdb1" matches with or
  // without interaction.
  const bool refused = standin->model_.refused.count(call) != 0;
  GVariant* options = g_variant_get_child_value(parameters, 0);
  gboolean no_interaction = FALSE;
  // If the option is absent or not a boolean, the variable stays FALSE.
  g_variant_lookup(options, "auth.no_user_interaction", "b", &no_interaction);
  g_variant_unref(options);
  if (no_interaction) call += " (no interaction)";
  {
    // Recorded before the reply is sent, so a client that has its answer already finds the call in
    // the log, even a refused one.
    std::lock_guard<std::mutex> lock(standin->mutex_);
    standin->calls_.push_back(call);
  }
  if (refused) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.UDisks2.Error.DeviceBusy", "Error unmounting: target is busy");
  } else {
    // Null stands for an empty reply, which fits because these methods declare no output.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace vandrel::testing
