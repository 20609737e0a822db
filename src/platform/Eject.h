#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vandrel::platform {

// A device in the system's device tree as its configuration manager names it (a DEVINST on
// Windows). The platform keeps it valid on its own, after the interface set it came from is
// gone, for as long as the platform object lives.
using DeviceInstance = std::uint32_t;

// Configuration-manager results: 0 (CR_SUCCESS) is success, every other value a failure.
inline constexpr std::int32_t kConfigSuccess = 0;

// One query of the storage device number behind a path.
struct DeviceNumberReading {
  enum class Outcome {
    kCannotOpen,   // the path does not open
    kQueryFailed,  // it opened, but reports no device number
    kRead,
  };
  Outcome outcome = Outcome::kCannotOpen;
  std::int32_t device_number = 0;  // meaningful only for kRead
};

// What the system gives for one index of the present disk interfaces.
enum class DiskInterfaceRead {
  kEnd,                // the list has ended (ERROR_NO_MORE_ITEMS)
  kEnumerationFailed,  // no interface at this index, for another reason than the end
  kNoDetailSize,       // the size query reported no usable size
  kNoDetailBuffer,     // the detail buffer could not be allocated
  kDetailUnreadable,   // the detail could not be read into the buffer
  kRead,               // a device path with its device instance
};

// The set of present disk interfaces, walked by index; destroyed with the object.
class DiskInterfaceSet {
 public:
  virtual ~DiskInterfaceSet() = default;
  // Fills the path and the instance only for kRead.
  virtual DiskInterfaceRead Read(std::uint32_t index, std::wstring& device_path,
                                 DeviceInstance& instance) = 0;
};

// What the disk device lookup and eject needs of the platform.
class EjectPlatform {
 public:
  virtual ~EjectPlatform() = default;
  // The path that names the volume behind the unmount command's drive argument.
  virtual std::wstring VolumePath(const std::wstring& drive) = 0;
  // The path that names the volume the running system lives on, as VolumePath names a drive's.
  virtual std::wstring SystemVolumePath() = 0;
  // The storage device number of a volume or disk interface path.
  virtual DeviceNumberReading ReadDeviceNumber(const std::wstring& path) = 0;
  // Null when the set cannot be had.
  virtual std::unique_ptr<DiskInterfaceSet> PresentDiskInterfaces() = 0;
  // A configuration-manager result; sets `parent` only on success.
  virtual std::int32_t GetParent(DeviceInstance device, DeviceInstance& parent) = 0;
  // A configuration-manager result: success when the device was ejected.
  virtual std::int32_t RequestEject(DeviceInstance device) = 0;
};

}  // namespace vandrel::platform
