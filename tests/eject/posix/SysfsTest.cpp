/*
 * Runs the POSIX eject platform against a made-up sysfs tree instead of the real /sys, so disk
 * listing, parent lookup and partition-to-disk numbering can be checked without hardware. The
 * fixture builds one machine whose USB, SATA, NVMe and loop disks sit at different depths, and the
 * tests read it without changing it. Parent lookup starts from the instances that enumeration
 * hands out, so those tests list the disks first. A last test uses an empty folder as the root.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eject/posix/FakeSysfs.h"
#include "platform/posix/Eject.h"
#include "platform/posix/Posix.h"

namespace vandrel {
namespace {

using ::testing::ElementsAre;

// Folders below devices/. The nesting carries the meaning: walking up from a disk passes its SCSI
// device, USB interface and USB device, then the hubs above.
constexpr char kRootHub[] = "pci0000:00/0000:00:14.0/usb2";
constexpr char kStick[] = "pci0000:00/0000:00:14.0/usb2/2-1";
constexpr char kReader[] = "pci0000:00/0000:00:14.0/usb2/2-2";
constexpr char kHub[] = "pci0000:00/0000:00:14.0/usb2/2-3";
constexpr char kStickBehindHub[] = "pci0000:00/0000:00:14.0/usb2/2-3/2-3.1";
constexpr char kHubWithStorage[] = "pci0000:00/0000:00:14.0/usb2/2-4";
constexpr char kHubStorageScsi[] =
    "pci0000:00/0000:00:14.0/usb2/2-4/2-4:1.0/host9/target9:0:0/9:0:0:0";
constexpr char kSata[] = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";

// One machine with every kind of disk the lookup meets.
class SysfsMachine : public ::testing::Test {
 protected:
  // Minor numbers follow the sd driver's spacing of 16 per disk, which leaves room for partitions:
  // sdb is 8:16 and its two partitions are 8:17 and 8:18.
  SysfsMachine() {
    sys.UsbDevice(kRootHub, /*hub=*/true);
    // A USB stick with two partitions.
    UsbStorage(kStick, "2-1:1.0/host6/target6:0:0/6:0:0:0", "sdb", 16, 2);
    // A card reader: two disks, one per slot, behind one USB device.
    UsbStorage(kReader, "2-2:1.0/host7/target7:0:0/7:0:0:0", "sdc", 32, 1);
    // The second slot differs only in the last SCSI number and shares the USB interface, so both
    // disks have kReader above them.
    sys.ScsiDevice(std::string(kReader) + "/2-2:1.0/host7/target7:0:0/7:0:0:1");
    sys.Disk(std::string(kReader) + "/2-2:1.0/host7/target7:0:0/7:0:0:1", "sdd", 8, 48);
    // A stick behind a hub.
    sys.UsbDevice(kHub, /*hub=*/true);
    UsbStorage(kStickBehindHub, "2-3.1:1.0/host8/target8:0:0/8:0:0:0", "sde", 64, 1);
    // A hub with storage of its own: its nearest USB device is the hub.
    sys.UsbDevice(kHubWithStorage, /*hub=*/true);
    sys.UsbInterface(std::string(kHubWithStorage) + "/2-4:1.0");
    sys.ScsiDevice(kHubStorageScsi);
    sys.Disk(kHubStorageScsi, "sdf", 8, 80);
    // A SATA disk, a loop device and an NVMe disk.
    sys.ScsiDevice(kSata);
    sys.Disk(kSata, "sda", 8, 0, 1);
    sys.Disk("virtual", "loop0", 7, 0, 0, /*device_link=*/false);
    // It has a device link, but no folder above it is described as a SCSI or USB device.
    sys.Disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", 259, 0, 2);
  }

  void UsbStorage(const std::string& device, const std::string& scsi, const std::string& name,
                  unsigned minor_number, int partitions) {
    sys.UsbDevice(device);
    // The interface is the first folder of the SCSI path: "2-1:1.0/host6/..." gives "2-1:1.0".
    sys.UsbInterface(device + "/" + scsi.substr(0, scsi.find('/')));
    sys.ScsiDevice(device + "/" + scsi);
    sys.Disk(device + "/" + scsi, name, 8, minor_number, partitions);
  }

  // The whole disks as listed: device path and instance.
  std::vector<std::pair<std::wstring, platform::DeviceInstance>> List() {
    std::vector<std::pair<std::wstring, platform::DeviceInstance>> listed;
    const auto set = eject.PresentDiskInterfaces();
    std::wstring path;
    platform::DeviceInstance instance = 0;
    // Any result other than kRead ends the list, not just kEnd, so an unreadable entry would cut
    // it short and show up as missing disks.
    for (std::uint32_t i = 0; set->Read(i, path, instance) == platform::DiskInterfaceRead::kRead;
         ++i) {
      listed.emplace_back(path, instance);
    }
    return listed;
  }

  // Must come before `eject`, whose initializer uses its root. The tree is filled in the
  // constructor's body, after `eject` exists, so the tests depend on the platform reading sysfs
  // when called.
  testing::FakeSysfs sys;
  posix::EjectPlatform eject{sys.root()};
};

// The order is by name, not by creation: sdb is made first but comes fourth. Partitions also have
// class/block links and must not appear.
TEST_F(SysfsMachine, ListsTheWholeDisksByName) {
  std::vector<std::wstring> paths;
  for (const auto& [path, instance] : List()) paths.push_back(path);
  EXPECT_THAT(paths, ElementsAre(L"/dev/loop0", L"/dev/nvme0n1", L"/dev/sda", L"/dev/sdb",
                                 L"/dev/sdc", L"/dev/sdd", L"/dev/sde", L"/dev/sdf"));
}

TEST_F(SysfsMachine, FindsTheDeviceTheUserUnplugs) {
  struct Case {
    std::wstring disk;
    std::string parent;  // below devices/; empty when there is none
  };
  // The nearest USB device is the answer unless it is a hub, as for sdf, where unplugging would
  // take the hub along; then the SCSI device is expected. With neither above the disk there is no
  // parent.
  const Case cases[] = {
      {L"/dev/sdb", kStick},
      {L"/dev/sdc", kReader},
      {L"/dev/sdd", kReader},
      {L"/dev/sde", kStickBehindHub},
      {L"/dev/sdf", kHubStorageScsi},
      {L"/dev/sda", kSata},
      {L"/dev/loop0", ""},
      {L"/dev/nvme0n1", ""},
  };
  const auto listed = List();
  for (const Case& c : cases) {
    const auto disk = std::find_if(listed.begin(), listed.end(),
                                   [&](const auto& entry) { return entry.first == c.disk; });
    // Stops the test, because the iterator is dereferenced just below.
    ASSERT_NE(disk, listed.end()) << posix::NativePath(c.disk);
    platform::DeviceInstance parent = 0;
    const std::int32_t result = eject.GetParent(disk->second, parent);
    if (c.parent.empty()) {
      EXPECT_EQ(result, posix::kConfigNoSuchDevice) << posix::NativePath(c.disk);
      EXPECT_EQ(parent, 0u);
    } else {
      EXPECT_EQ(result, platform::kConfigSuccess) << posix::NativePath(c.disk);
      // canonical() resolves links in the temporary folder's own path, so two resolved paths are
      // compared.
      EXPECT_EQ(eject.DeviceFolder(parent),
                std::filesystem::canonical(sys.Path("devices/" + c.parent)).string())
          << posix::NativePath(c.disk);
    }
  }
  // Two disks behind one device name one parent.
  platform::DeviceInstance first = 0, second = 0;
  // Positions in the name order: 0 is loop0, 1 nvme0n1, 2 sda, 3 sdb, 4 sdc and 5 sdd, so these
  // are the reader's two slots.
  eject.GetParent(listed[4].second, first);
  eject.GetParent(listed[5].second, second);
  EXPECT_EQ(first, second);
}

// A partition gives its disk's number: 8:18 is looked up as sdb's second partition and becomes
// 8:16, or 8 * 256 + 16 = 2064. A number that is not in the tree gives -1.
TEST_F(SysfsMachine, NumbersAVolumeByItsWholeDisk) {
  struct Case {
    dev_t device;
    std::int32_t number;
  };
  const Case cases[] = {
      {makedev(8, 16), static_cast<std::int32_t>(makedev(8, 16))},
      {makedev(8, 18), static_cast<std::int32_t>(makedev(8, 16))},  // a partition
      {makedev(259, 2), static_cast<std::int32_t>(makedev(259, 0))},
      {makedev(7, 0), static_cast<std::int32_t>(makedev(7, 0))},
      {makedev(8, 99), -1},  // not in sysfs
      {makedev(0, 45), -1},  // tmpfs, overlay: no block device
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eject.WholeDiskNumber(c.device), c.number)
        << major(c.device) << ":" << minor(c.device);
  }
}

// Without class/block the set is null rather than empty, and an instance that was never handed out
// is refused by both calls.
TEST(SysfsWithoutBlockClass, HasNoInterfaceSetAndNoDevices) {
  testing::TempFolder empty;
  posix::EjectPlatform eject(empty.path().string());
  EXPECT_EQ(eject.PresentDiskInterfaces(), nullptr);
  platform::DeviceInstance parent = 0;
  EXPECT_EQ(eject.GetParent(1, parent), posix::kConfigNoSuchDevice);
  EXPECT_EQ(eject.RequestEject(1), posix::kConfigNoSuchDevice);
}

}  // namespace
}  // namespace vandrel
