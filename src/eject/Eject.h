#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Eject.h"

namespace vandrel {

// Finds the present disk interface whose storage device number equals that of the volume
// named by `drive` and asks for its parent device to be ejected. False when the volume's
// number cannot be read, the interfaces cannot be listed, or the parent lookup or the eject
// fails; true when the eject was accepted and also when no interface matched.
bool EjectDrive(platform::EjectPlatform& platform, std::wstring drive);

// True when a valid (non-negative) device number was read into `device_number`. When the
// volume path does not open, `device_number` is left as it was; when the query fails, or the
// disk is the one that holds the running system's volume, it is -1.
bool GetDeviceNumberByLetter(platform::EjectPlatform& platform, std::wstring drive,
                             std::int32_t& device_number);

// The same, for a disk interface path.
bool GetDeviceNumberByPath(platform::EjectPlatform& platform, std::wstring device_path,
                           std::int32_t& device_number);

// Replaces both lists with the present disk interfaces, entry i of one belonging to entry i
// of the other. False only when the set of interfaces cannot be had.
bool EnumerateDevices(platform::EjectPlatform& platform, std::vector<std::wstring>& device_paths,
                      std::vector<platform::DeviceInstance>& device_instances);

}  // namespace vandrel
