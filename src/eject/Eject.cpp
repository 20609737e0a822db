#include "eject/Eject.h"

#include "log/Log.h"

namespace vandrel {

bool EjectDrive(platform::EjectPlatform& platform, std::wstring drive) {
  std::int32_t drive_number = 0;
  const bool drive_number_read = GetDeviceNumberByLetter(platform, std::move(drive), drive_number);
  WriteLog(LogLevel::Info, L"[Helper]Vandrel's device number is: %d.", drive_number);
  if (!drive_number_read) return false;

  std::vector<std::wstring> device_paths;
  std::vector<platform::DeviceInstance> device_instances;
  if (!EnumerateDevices(platform, device_paths, device_instances)) return false;

  for (std::size_t i = 0; i < device_paths.size(); ++i) {
    std::int32_t device_number = 0;
    if (!GetDeviceNumberByPath(platform, device_paths[i], device_number) ||
        device_number != drive_number) {
      continue;
    }
    // Only the first match is acted on, whatever becomes of its eject.
    WriteLog(LogLevel::Info, L"[Helper]Matched device path: %s.", device_paths[i]);
    platform::DeviceInstance parent = 0;
    const std::int32_t parent_result = platform.GetParent(device_instances[i], parent);
    WriteLog(LogLevel::Info, L"[Helper]Get parent device result: %d.", parent_result);
    if (parent_result != platform::kConfigSuccess) return false;
    const std::int32_t eject_result = platform.RequestEject(parent);
    WriteLog(LogLevel::Info, L"[Helper]Eject device result: %d.", eject_result);
    return eject_result == platform::kConfigSuccess;
  }
  // No present disk holds the volume: there is nothing to eject, which is not a failure.
  return true;
}

bool GetDeviceNumberByLetter(platform::EjectPlatform& platform, std::wstring drive,
                             std::int32_t& device_number) {
  if (!GetDeviceNumberByPath(platform, platform.VolumePath(drive), device_number)) return false;
  // The disk that the running system lives on is never the user's drive, whatever names it:
  // `unmount /` matched the Linux system's own virtio disk, and only that disk's refusal kept
  // it. It counts as no disk, as a volume without one does. A system volume on no disk, or one
  // that cannot be looked at, rules out none.
  std::int32_t system_number = -1;
  if (GetDeviceNumberByPath(platform, platform.SystemVolumePath(), system_number) &&
      system_number == device_number) {
    device_number = -1;
    return false;
  }
  return true;
}

bool GetDeviceNumberByPath(platform::EjectPlatform& platform, std::wstring device_path,
                           std::int32_t& device_number) {
  const platform::DeviceNumberReading reading = platform.ReadDeviceNumber(device_path);
  if (reading.outcome == platform::DeviceNumberReading::Outcome::kCannotOpen) return false;
  device_number = -1;
  if (reading.outcome == platform::DeviceNumberReading::Outcome::kRead) {
    device_number = reading.device_number;
  }
  return device_number >= 0;
}

bool EnumerateDevices(platform::EjectPlatform& platform, std::vector<std::wstring>& device_paths,
                      std::vector<platform::DeviceInstance>& device_instances) {
  device_paths.clear();
  device_instances.clear();
  const std::unique_ptr<platform::DiskInterfaceSet> set = platform.PresentDiskInterfaces();
  if (!set) return false;

  for (std::uint32_t index = 0;; ++index) {
    std::wstring device_path;
    platform::DeviceInstance instance = 0;
    const platform::DiskInterfaceRead read = set->Read(index, device_path, instance);
    // A failed enumeration call ends the walk like the end of the list: the next index would
    // most likely fail the same way, and passing over it could walk on without end. An
    // interface whose detail cannot be had is passed over: the next one may read.
    if (read == platform::DiskInterfaceRead::kEnd ||
        read == platform::DiskInterfaceRead::kEnumerationFailed) {
      break;
    }
    if (read != platform::DiskInterfaceRead::kRead) continue;
    WriteLog(LogLevel::Info, L"[Helper]EnumerateDevices: %s", device_path);
    device_paths.push_back(std::move(device_path));
    device_instances.push_back(instance);
  }
  return true;
}

}  // namespace vandrel
