/*
 * Finds the whole disk behind a path or device node, lists the present disks, and climbs from a
 * disk to the device that is ejected with it, all from sysfs. Folders are compared as canonical
 * path strings, so a device's place in the tree shows in its path. PresentDiskInterfaces hands out
 * an instance number for each disk folder; GetParent turns such a number into that of the device
 * above, and RequestEject gathers the disks below that device and passes their numbers to udisks2.
 * The instance numbers mean something only to the object that issued them.
 */
#include "platform/posix/Eject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "platform/posix/Posix.h"
#include "platform/posix/ScopedFd.h"

namespace vandrel::posix {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, or nothing when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  // An empty attribute file gives nothing, while a file whose first line is blank gives an empty
  // string.
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

// A KEY=value line of a device's uevent attribute.
std::string UeventValue(const fs::path& folder, const std::string& key) {
  std::ifstream file(folder / "uevent");
  for (std::string line; std::getline(file, line);) {
    // The size test keeps line[key.size()] inside the string, and the '=' test stops a key from
    // matching a longer one: DEVNAME does not match "DEVNAMES=x".
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

// A "MAJOR:MINOR" dev attribute.
std::optional<dev_t> ParseDev(const std::optional<std::string>& text) {
  unsigned major_number = 0, minor_number = 0;
  char end = 0;
  // The trailing %c catches leftovers: "8:16" converts two fields and is taken, "8:16x" converts
  // three and is refused.
  if (!text || std::sscanf(text->c_str(), "%u:%u%c", &major_number, &minor_number, &end) != 2) {
    return std::nullopt;
  }
  return makedev(major_number, minor_number);
}

fs::path Canonical(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? fs::path() : canonical;
}

bool IsWithin(const fs::path& folder, const fs::path& path) {
  // The added slash makes the match end at a folder boundary: "/a/b" holds "/a/b/c" but neither
  // "/a/bc" nor itself.
  const std::string prefix = folder.string() + "/";
  return path.string().compare(0, prefix.size(), prefix) == 0;
}

struct Disk {
  std::string name;
  fs::path folder;  // canonical
};

// The whole disks of /sys/class/block (entries without a partition attribute), by name.
std::optional<std::vector<Disk>> WholeDisks(const fs::path& sysfs_root) {
  std::error_code error;
  fs::directory_iterator entries(sysfs_root / "class" / "block", error);
  if (error) return std::nullopt;
  std::vector<Disk> disks;
  for (const fs::directory_entry& entry : entries) {
    if (fs::exists(entry.path() / "partition", error)) continue;
    const fs::path folder = Canonical(entry.path());
    if (!folder.empty()) disks.push_back({entry.path().filename().string(), folder});
  }
  // Directory iteration has no specified order; sorting makes the index given to
  // SysfsDiskSet::Read follow the names.
  std::sort(disks.begin(), disks.end(),
            [](const Disk& a, const Disk& b) { return a.name < b.name; });
  return disks;
}

// The device node of a disk: udev's DEVNAME where the kernel gives one, otherwise the sysfs
// name, whose '!' stands for a '/' of the node's path.
std::string DeviceNode(const Disk& disk) {
  std::string name = UeventValue(disk.folder, "DEVNAME");
  if (name.empty()) {
    name = disk.name;
    // For example, "cciss!c0d0" becomes "cciss/c0d0", hence /dev/cciss/c0d0.
    std::replace(name.begin(), name.end(), '!', '/');
  }
  return "/dev/" + name;
}

// Serves a list taken once, so indexes stay steady while a caller counts up from 0 until kEnd,
// even if disks come or go.
class SysfsDiskSet : public platform::DiskInterfaceSet {
 public:
  explicit SysfsDiskSet(std::vector<std::pair<std::wstring, platform::DeviceInstance>> disks)
      : disks_(std::move(disks)) {}

  platform::DiskInterfaceRead Read(std::uint32_t index, std::wstring& device_path,
                                   platform::DeviceInstance& instance) override {
    if (index >= disks_.size()) return platform::DiskInterfaceRead::kEnd;
    device_path = disks_[index].first;
    instance = disks_[index].second;
    return platform::DiskInterfaceRead::kRead;
  }

 private:
  std::vector<std::pair<std::wstring, platform::DeviceInstance>> disks_;
};

}  // namespace

EjectPlatform::EjectPlatform(std::string sysfs_root) : sysfs_root_(std::move(sysfs_root)) {}

platform::DeviceNumberReading EjectPlatform::ReadDeviceNumber(const std::wstring& path) {
  using Outcome = platform::DeviceNumberReading::Outcome;
  // O_PATH opens the name only: a device node's media is not touched.
  ScopedFd fd(::open(NativePath(path).c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return {Outcome::kCannotOpen};
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return {Outcome::kQueryFailed};
  const std::int32_t number = WholeDiskNumber(S_ISBLK(info.st_mode) ? info.st_rdev : info.st_dev);
  if (number < 0) return {Outcome::kQueryFailed};
  return {Outcome::kRead, number};
}

std::int32_t EjectPlatform::WholeDiskNumber(dev_t device) const {
  // Major 0 holds the anonymous devices of file systems without a disk: tmpfs, overlay, proc.
  if (major(device) == 0) return -1;
  const fs::path folder = fs::path(sysfs_root_) / "dev" / "block" /
                          (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  std::error_code error;
  // A partition's folder sits inside its disk's folder.
  const bool partition = fs::exists(folder / "partition", error);
  // The ".." must be left to the kernel, which first follows the dev/block link into the
  // partition's real folder. Shortening the path as text would point at dev/block/dev instead.
  const std::optional<dev_t> disk =
      ParseDev(ReadAttribute(partition ? folder / ".." / "dev" : folder / "dev"));
  // With glibc's encoding, 8:16 gives 8 * 256 + 16 = 2064. A value beyond 32 signed bits is
  // refused, since a cast could turn it negative, which callers read as failure.
  if (!disk || *disk > static_cast<dev_t>(std::numeric_limits<std::int32_t>::max())) return -1;
  return static_cast<std::int32_t>(*disk);
}

std::unique_ptr<platform::DiskInterfaceSet> EjectPlatform::PresentDiskInterfaces() {
  const std::optional<std::vector<Disk>> disks = WholeDisks(sysfs_root_);
  if (!disks) return nullptr;
  std::vector<std::pair<std::wstring, platform::DeviceInstance>> listed;
  for (const Disk& disk : *disks) {
    listed.emplace_back(WidePath(DeviceNode(disk)), InstanceOf(disk.folder.string()));
  }
  return std::make_unique<SysfsDiskSet>(std::move(listed));
}

std::int32_t EjectPlatform::GetParent(platform::DeviceInstance device,
                                      platform::DeviceInstance& parent) {
  const fs::path disk = DeviceFolder(device);
  if (disk.empty()) return kConfigNoSuchDevice;
  const fs::path devices = Canonical(fs::path(sysfs_root_) / "devices");
  // The climb ends at the devices folder, which is not within itself. An empty `devices` has to be
  // excluded: its prefix would be "/", which matches the root, and the root's parent is the root
  // again.
  for (fs::path folder = disk.parent_path(); !devices.empty() && IsWithin(devices, folder);
       folder = folder.parent_path()) {
    // A hub is never what the user unplugs: the stick behind it is, or nothing on USB is.
    if (UeventValue(folder, "DEVTYPE") == "usb_device" &&
        ReadAttribute(folder / "bDeviceClass") != "09") {
      parent = InstanceOf(folder.string());
      return platform::kConfigSuccess;
    }
  }
  const fs::path scsi = Canonical(disk / "device");
  if (!scsi.empty() && UeventValue(scsi, "DEVTYPE") == "scsi_device") {
    parent = InstanceOf(scsi.string());
    return platform::kConfigSuccess;
  }
  // Loop, virtio, NVMe and other disks that no user unplugs.
  return kConfigNoSuchDevice;
}

std::int32_t EjectPlatform::RequestEject(platform::DeviceInstance device) {
  const fs::path folder = DeviceFolder(device);
  if (folder.empty()) return kConfigNoSuchDevice;
  std::vector<dev_t> held;
  // One device may hold several disks, and all are collected. The disks are listed afresh here; if
  // that fails, the list is empty and the result is kConfigNoSuchDevice. A disk's own instance
  // ends the same way, as a folder is not within itself.
  for (const Disk& disk : WholeDisks(sysfs_root_).value_or(std::vector<Disk>())) {
    if (!IsWithin(folder, disk.folder)) continue;
    if (const std::optional<dev_t> number = ParseDev(ReadAttribute(disk.folder / "dev"))) {
      held.push_back(*number);
    }
  }
  if (held.empty()) return kConfigNoSuchDevice;
  return EjectThroughUdisks2(held);
}

std::string EjectPlatform::DeviceFolder(platform::DeviceInstance device) const {
  if (device == 0 || device > device_folders_.size()) return {};
  return device_folders_[device - 1];
}

// Gives a folder the same number each time it is asked about. Entries are never removed or
// reordered, so issued numbers stay valid for the object's life; they start at 1, leaving 0 as no
// device.
platform::DeviceInstance EjectPlatform::InstanceOf(const std::string& folder) {
  const auto known = std::find(device_folders_.begin(), device_folders_.end(), folder);
  if (known != device_folders_.end()) {
    return static_cast<platform::DeviceInstance>(known - device_folders_.begin() + 1);
  }
  device_folders_.push_back(folder);
  return static_cast<platform::DeviceInstance>(device_folders_.size());
}

}  // namespace vandrel::posix
