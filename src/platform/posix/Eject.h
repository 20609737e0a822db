#pragma once

// The Linux body of the eject seam. A drive is named by a path on its volume or by its block
// device node; disks and their parents are found in sysfs, and the eject goes through
// udisks2 on the system D-Bus, so that the desktop's own policy decides what may be ejected.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/Eject.h"

namespace vandrel::posix {

// Configuration-manager codes, as Windows numbers them, for the Linux outcomes.
inline constexpr std::int32_t kConfigNoSuchDevice = 13;  // CR_NO_SUCH_DEVNODE
inline constexpr std::int32_t kConfigFailure = 19;       // CR_FAILURE
inline constexpr std::int32_t kConfigVetoed = 23;        // CR_REMOVE_VETOED

class EjectPlatform : public platform::EjectPlatform {
 public:
  // Every sysfs read goes below `sysfs_root`; tests point it at a tree of their own.
  explicit EjectPlatform(std::string sysfs_root = "/sys");

  // The drive argument, whole, names the volume.
  std::wstring VolumePath(const std::wstring& drive) override { return drive; }
  // The root file system.
  std::wstring SystemVolumePath() override { return L"/"; }
  // A block device node stands for its own device, any other path for the device of the file
  // system that holds it; either is mapped to its whole disk, whose dev_t is the number.
  platform::DeviceNumberReading ReadDeviceNumber(const std::wstring& path) override;
  // The whole disks of /sys/class/block, by name, each as /dev/NAME.
  std::unique_ptr<platform::DiskInterfaceSet> PresentDiskInterfaces() override;
  // The nearest USB device above the disk that is not a hub, otherwise the disk's own SCSI
  // device: what a user unplugs.
  std::int32_t GetParent(platform::DeviceInstance device,
                         platform::DeviceInstance& parent) override;
  // Unmounts the file systems of every drive behind the device through udisks2, then powers
  // the device off (or ejects the media of drives that cannot be powered off).
  std::int32_t RequestEject(platform::DeviceInstance device) override;

  // The whole disk's number of a block device, as ReadDeviceNumber gives it; -1 when sysfs
  // knows no block device by that number.
  std::int32_t WholeDiskNumber(dev_t device) const;
  // The sysfs folder that an instance of this object stands for; empty for an unknown one.
  std::string DeviceFolder(platform::DeviceInstance device) const;

 private:
  platform::DeviceInstance InstanceOf(const std::string& folder);

  std::string sysfs_root_;
  std::vector<std::string> device_folders_;  // instance i + 1 is device_folders_[i]
};

// Asks udisks2 on the system bus (DBUS_SYSTEM_BUS_ADDRESS where set) to unmount the file
// systems of the drives that hold these whole disks and to power them off. A
// configuration-manager code: 0 on success.
std::int32_t EjectThroughUdisks2(const std::vector<dev_t>& disks);

}  // namespace vandrel::posix
