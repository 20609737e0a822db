#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/RealPlatform.h"

namespace vandrel::testing {

// A sysfs tree in a temporary folder, laid out as the kernel lays it out: devices under
// devices/, and class/block and dev/block entries as relative links to them.
class FakeSysfs {
 public:
  std::string root() const { return folder_.path().string(); }
  std::string Path(const std::string& relative) const { return root() + "/" + relative; }

  // A USB device (a hub when `hub`), a USB interface, a SCSI device, or a folder that is no
  // device, at `folder` below devices/.
  void UsbDevice(const std::string& folder, bool hub = false) {
    Attribute(folder, "uevent", "MAJOR=189\nMINOR=1\nDEVTYPE=usb_device\nDRIVER=usb\n");
    Attribute(folder, "bDeviceClass", hub ? "09" : "00");
  }
  void UsbInterface(const std::string& folder) {
    Attribute(folder, "uevent", "DEVTYPE=usb_interface\nDRIVER=usb-storage\n");
    Attribute(folder, "bInterfaceClass", "08");
  }
  void ScsiDevice(const std::string& folder) {
    Attribute(folder, "uevent", "DEVTYPE=scsi_device\nDRIVER=sd\n");
  }

  // A whole disk in `device`/block/NAME (device being its SCSI device, or any folder), with
  // partitions NAME1, NAME2 and so on numbered after it.
  void Disk(const std::string& device, const std::string& name, unsigned major_number,
            unsigned minor_number, int partitions = 0, bool device_link = true) {
    const std::string folder = device + "/block/" + name;
    Block(folder, name, major_number, minor_number, "disk");
    if (device_link) Link("devices/" + folder + "/device", "devices/" + device);
    for (int i = 1; i <= partitions; ++i) {
      const std::string partition = name + std::to_string(i);
      Block(folder + "/" + partition, partition, major_number, minor_number + i, "partition");
      Attribute(folder + "/" + partition, "partition", std::to_string(i));
    }
  }

 private:
  void Block(const std::string& folder, const std::string& name, unsigned major_number,
             unsigned minor_number, const std::string& type) {
    const std::string dev = std::to_string(major_number) + ":" + std::to_string(minor_number);
    Attribute(folder, "dev", dev);
    Attribute(folder, "uevent",
              "MAJOR=" + std::to_string(major_number) + "\nMINOR=" + std::to_string(minor_number) +
                  "\nDEVNAME=" + name + "\nDEVTYPE=" + type + "\n");
    Link("class/block/" + name, "devices/" + folder);
    Link("dev/block/" + dev, "devices/" + folder);
  }

  void Attribute(const std::string& folder, const std::string& name, const std::string& value) {
    std::filesystem::create_directories(Path("devices/" + folder));
    std::ofstream(Path("devices/" + folder + "/" + name)) << value << "\n";
  }

  void Link(const std::string& link, const std::string& target) {
    const std::filesystem::path at = Path(link);
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_directories(Path(target));
    std::filesystem::create_directory_symlink(
        std::filesystem::relative(Path(target), at.parent_path()), at);
  }

  TempFolder folder_;
};

}  // namespace vandrel::testing
