#pragma once

// The Windows body of the eject seam: storage device numbers through DeviceIoControl, the
// present disk interfaces through SetupDi, parent and eject through the configuration manager.
// It does not bring in the Windows API.

#include "platform/Eject.h"

namespace vandrel::win32 {

class EjectPlatform : public platform::EjectPlatform {
 public:
  // "\\.\X:" with the drive argument's first UTF-16 unit as X; the NUL that ends an empty
  // argument takes its place, so that path ends right after "\\.\".
  std::wstring VolumePath(const std::wstring& drive) override;
  // The volume of the system folder (GetSystemDirectoryW), "\\.\C:" for "C:\Windows\system32";
  // empty, which opens nothing, when that folder is not known or has no drive letter.
  std::wstring SystemVolumePath() override;
  platform::DeviceNumberReading ReadDeviceNumber(const std::wstring& path) override;
  std::unique_ptr<platform::DiskInterfaceSet> PresentDiskInterfaces() override;
  std::int32_t GetParent(platform::DeviceInstance device,
                         platform::DeviceInstance& parent) override;
  std::int32_t RequestEject(platform::DeviceInstance device) override;
};

}  // namespace vandrel::win32
