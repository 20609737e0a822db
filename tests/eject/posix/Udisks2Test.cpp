#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/sysmacros.h>

#include "eject/posix/FakeSysfs.h"
#include "eject/posix/Udisks2Standin.h"
#include "platform/posix/Eject.h"

namespace vandrel {
namespace {

using ::testing::ElementsAreArray;
using testing::Udisks2Model;

// Under sysfs naming, 2-1 is port 1 of USB bus 2, and the 2-1:1.0 that SetUp appends is interface
// 0 of its configuration 1.
constexpr char kStick[] = "usb2/2-1";
constexpr char kReader[] = "usb2/2-2";

// A machine with a USB stick (sdb, two partitions), a card reader with two slots (sdc with one
// partition, sdd) and a SATA disk (sda), whose system bus is a private one.
class Udisks2Eject : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.skip.empty()) GTEST_SKIP() << "Skipped: " << bus.skip;
    const char* previous = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (previous) previous_address_ = previous;
    // Tells an unset variable from one set to an empty string, which previous_address_ alone
    // cannot.
    had_address_ = previous != nullptr;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);

    sys.UsbDevice("usb2", /*hub=*/true);
    sys.UsbDevice(kStick);
    sys.ScsiDevice(std::string(kStick) + "/2-1:1.0/host6/6:0:0:0");
    sys.Disk(std::string(kStick) + "/2-1:1.0/host6/6:0:0:0", "sdb", 8, 16, 2);
    sys.UsbDevice(kReader);
    // Both slots are units of one SCSI host, so the two disks share the reader as their USB
    // device. Linux gives each sd disk 16 minor numbers: sdc starts at 32, its partition is 33,
    // and sdd starts at 48.
    for (const auto& [lun, name, minor_number, partitions] :
         {std::tuple{"7:0:0:0", "sdc", 32, 1}, std::tuple{"7:0:0:1", "sdd", 48, 0}}) {
      sys.ScsiDevice(std::string(kReader) + "/2-2:1.0/host7/" + lun);
      sys.Disk(std::string(kReader) + "/2-2:1.0/host7/" + lun, name, 8, minor_number, partitions);
    }
    sys.ScsiDevice("ata1/0:0:0:0");
    sys.Disk("ata1/0:0:0:0", "sda", 8, 0, 1);
  }

  void TearDown() override {
    if (had_address_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_address_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  // Ejects the parent of the disk with this device path, as the lookup would.
  std::int32_t EjectParentOf(const std::wstring& disk) {
    const auto set = eject.PresentDiskInterfaces();
    std::wstring path;
    platform::DeviceInstance instance = 0;
    for (std::uint32_t i = 0; set->Read(i, path, instance) == platform::DiskInterfaceRead::kRead;
         ++i) {
      if (path != disk) continue;
      platform::DeviceInstance parent = 0;
      EXPECT_EQ(eject.GetParent(instance, parent), platform::kConfigSuccess);
      return eject.RequestEject(parent);
    }
    // ADD_FAILURE rather than FAIL, which returns without a value and so cannot be used in a
    // function that returns one.
    ADD_FAILURE() << "no such disk";
    return -1;
  }

  testing::PrivateBus bus;
  testing::FakeSysfs sys;
  // Must stay below sys, whose root its constructor takes. It is built before SetUp adds the disks
  // and sets the bus address.
  posix::EjectPlatform eject{sys.root()};

 private:
  std::string previous_address_;
  bool had_address_ = false;
};

Udisks2Model Machine(bool can_power_off, std::set<std::string> refused = {}) {
  Udisks2Model model;
  // Keep sda and sda1 first: one test cuts the list to its first two blocks. sdb2 has a file
  // system but no mount point, so no Unmount is expected for it, while sdd has two mount points
  // and still expects a single one.
  model.blocks = {
      {"sda", makedev(8, 0), "Sata", false, {}},
      {"sda1", makedev(8, 1), "Sata", true, {"/"}},
      {"sdb", makedev(8, 16), "Stick", false, {}},
      {"sdb1", makedev(8, 17), "Stick", true, {"/media/user/VANDREL"}},
      {"sdb2", makedev(8, 18), "Stick", true, {}},
      {"sdc", makedev(8, 32), "Slot1", false, {}},
      {"sdc1", makedev(8, 33), "Slot1", true, {"/media/user/CARD"}},
      {"sdd", makedev(8, 48), "Slot2", true, {"/media/user/SD", "/mnt/sd"}},
      {"loop0", makedev(7, 0), "", true, {"/snap/core"}},
  };
  model.drives = {{"Sata", false},
                  {"Stick", can_power_off},
                  {"Slot1", can_power_off},
                  {"Slot2", can_power_off}};
  model.refused = std::move(refused);
  return model;
}

TEST_F(Udisks2Eject, UnmountsTheDrivesFileSystemsThenPowersItOff) {
  struct Case {
    const char* name;
    std::wstring disk;
    Udisks2Model model;
    std::int32_t result;
    std::vector<std::string> calls;
  };
  // An entry in refused has no " (no interaction)" suffix, unlike the recorded calls. A refused
  // call is still recorded, so it is the last one expected.
  const Case cases[] = {
      {"a stick",
       L"/dev/sdb",
       Machine(true),
       platform::kConfigSuccess,
       {"Unmount sdb1 (no interaction)", "PowerOff Stick (no interaction)"}},
      {"a busy file system: refused, and the power stays on",
       L"/dev/sdb",
       Machine(true, {"Unmount sdb1"}),
       posix::kConfigVetoed,
       {"Unmount sdb1 (no interaction)"}},
      {"the power-off refused",
       L"/dev/sdb",
       Machine(true, {"PowerOff Stick"}),
       posix::kConfigVetoed,
       {"Unmount sdb1 (no interaction)", "PowerOff Stick (no interaction)"}},
      {"a card reader: both slots unmounted, one power-off for the device",
       L"/dev/sdd",
       Machine(true),
       platform::kConfigSuccess,
       {"Unmount sdc1 (no interaction)", "Unmount sdd (no interaction)",
        "PowerOff Slot1 (no interaction)"}},
      {"drives that cannot be powered off have their media ejected",
       L"/dev/sdc",
       Machine(false),
       platform::kConfigSuccess,
       {"Unmount sdc1 (no interaction)", "Unmount sdd (no interaction)",
        "Eject Slot1 (no interaction)", "Eject Slot2 (no interaction)"}},
      {"a refused media eject stops there",
       L"/dev/sdc",
       Machine(false, {"Eject Slot1"}),
       posix::kConfigVetoed,
       {"Unmount sdc1 (no interaction)", "Unmount sdd (no interaction)",
        "Eject Slot1 (no interaction)"}},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the calls read below belong to this case alone.
    testing::Udisks2Standin udisks2(bus.address, c.model);
    ASSERT_TRUE(udisks2.ready()) << c.name;
    EXPECT_EQ(EjectParentOf(c.disk), c.result) << c.name;
    EXPECT_THAT(udisks2.Calls(), ElementsAreArray(c.calls)) << c.name;
  }
}

TEST_F(Udisks2Eject, NoDriveForTheDiskIsNoSuchDevice) {
  Udisks2Model model = Machine(true);
  // The model's drives stay, Stick included, but no block with sdb's number 8:16 leads to one.
  model.blocks.resize(2);  // only the SATA disk
  testing::Udisks2Standin udisks2(bus.address, model);
  ASSERT_TRUE(udisks2.ready());
  EXPECT_EQ(EjectParentOf(L"/dev/sdb"), posix::kConfigNoSuchDevice);
  EXPECT_TRUE(udisks2.Calls().empty());
}

TEST_F(Udisks2Eject, FailsWithoutUdisks2OrWithoutABus) {
  EXPECT_EQ(EjectParentOf(L"/dev/sdb"), posix::kConfigFailure);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + sys.Path("no-bus")).c_str(), 1);
  // The test creates no socket at that path, so here the connection itself fails, not the call to
  // a service.
  EXPECT_EQ(EjectParentOf(L"/dev/sdb"), posix::kConfigFailure);
}

}  // namespace
}  // namespace vandrel
