/*
 * Finds the device behind a drive and asks Windows to eject it, using storage control codes,
 * SetupAPI and the configuration manager. VolumePath turns a drive into a path that
 * ReadDeviceNumber can open, and PresentDiskInterfaces lists the disks with a device path and a
 * device instance for each. A number read through a disk's path can be compared with the volume's
 * to tie the two together. GetParent and RequestEject then work on device instances. Failures come
 * back as values, not exceptions, so the caller chooses what to do.
 */
#include "platform/win32/Eject.h"

#include "platform/win32/GrowingString.h"
#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Windows.h"
// After windows.h.
#include <cfgmgr32.h>
#include <setupapi.h>
#include <winioctl.h>

namespace vandrel::win32 {
namespace {

// GUID_DEVINTERFACE_DISK, {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}.
constexpr GUID kDiskInterface = {
    0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
// The sizes the system checks in cbSize: in a 64-bit program the fixed part of the detail is 8
// bytes and SP_DEVINFO_DATA 32 (6 and 28 in a 32-bit one).
static_assert(sizeof(void*) != 8 ||
              (sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8 && sizeof(SP_DEVINFO_DATA) == 32));

// A device information set from SetupDiGetClassDevsW.
struct DeviceInfoSetTraits {
  using Handle = HDEVINFO;
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle set) { ::SetupDiDestroyDeviceInfoList(set); }
};

// Memory from the process heap.
struct ProcessHeapTraits {
  using Handle = void*;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle memory) { ::HeapFree(::GetProcessHeap(), 0, memory); }
};

class SetupDiDiskSet : public platform::DiskInterfaceSet {
 public:
  explicit SetupDiDiskSet(HDEVINFO set) : set_(set) {
    // SetupAPI rejects the structure unless cbSize is set; once is enough, as each Read reuses the
    // same member.
    interface_data_.cbSize = sizeof(interface_data_);
  }

  platform::DiskInterfaceRead Read(std::uint32_t index, std::wstring& device_path,
                                   platform::DeviceInstance& instance) override {
    if (!::SetupDiEnumDeviceInterfaces(set_.get(), nullptr, &kDiskInterface, index,
                                       &interface_data_)) {
      // Running past the last index is the normal end of the list, so it is kept apart from a real
      // failure.
      return ::GetLastError() == ERROR_NO_MORE_ITEMS
                 ? platform::DiskInterfaceRead::kEnd
                 : platform::DiskInterfaceRead::kEnumerationFailed;
    }
    SP_DEVINFO_DATA device_data = {};
    device_data.cbSize = sizeof(device_data);
    // Fails for want of a buffer, as it should: it only reports the size.
    DWORD required = 0;
    ::SetupDiGetDeviceInterfaceDetailW(set_.get(), &interface_data_, nullptr, 0, &required,
                                       nullptr);
    // `required` stays 0 if the size could not be found at all, so this test covers that failure
    // too, and it ensures room for the cbSize write below.
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
      return platform::DiskInterfaceRead::kNoDetailSize;
    }
    const ScopedHandle<ProcessHeapTraits> buffer(
        ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, required));
    if (!buffer) return platform::DiskInterfaceRead::kNoDetailBuffer;
    // The path runs on past the declared end of the structure, so it needs raw memory of the
    // reported size, not a local variable.
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
    // The size of the fixed part, not of the buffer: 8 in a 64-bit program, 6 in a 32-bit one.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!::SetupDiGetDeviceInterfaceDetailW(set_.get(), &interface_data_, detail, required,
                                            &required, &device_data)) {
      return platform::DiskInterfaceRead::kDetailUnreadable;
    }
    // The outputs are written only on success, and the path is copied out before the buffer is
    // freed on return.
    device_path = detail->DevicePath;
    instance = device_data.DevInst;
    return platform::DiskInterfaceRead::kRead;
  }

 private:
  ScopedHandle<DeviceInfoSetTraits> set_;
  SP_DEVICE_INTERFACE_DATA interface_data_ = {};
};

}  // namespace

std::wstring EjectPlatform::VolumePath(const std::wstring& drive) {
  std::wstring path = L"\\\\.\\X:";
  // Index 4 is the X, so a drive of "E:\" gives \\.\E:. An empty drive puts a null there, which
  // ends the C string before any letter.
  path[4] = drive.empty() ? L'\0' : drive[0];
  return path;
}

std::wstring EjectPlatform::SystemVolumePath() {
  const std::wstring system = GrowingString([](wchar_t* buffer, DWORD size) {
    return static_cast<DWORD>(::GetSystemDirectoryW(buffer, size));
  });
  // Only a path that starts with a letter and colon has a volume to name: C:\Windows\System32
  // gives \\.\C:, anything else an empty string.
  if (system.size() < 2 || system[1] != L':') return {};
  return VolumePath(system);
}

platform::DeviceNumberReading EjectPlatform::ReadDeviceNumber(const std::wstring& path) {
  using Outcome = platform::DeviceNumberReading::Outcome;
  // Zero access rights are enough to query the device, so neither read nor write permission on the
  // disk is needed.
  const ScopedFileHandle device(
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!device) return {Outcome::kCannotOpen};
  STORAGE_DEVICE_NUMBER number = {};
  // Not used afterwards, but DeviceIoControl requires it when no OVERLAPPED is passed.
  DWORD returned = 0;
  if (!::DeviceIoControl(device.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                         sizeof(number), &returned, nullptr)) {
    return {Outcome::kQueryFailed};
  }
  // The system's number is unsigned, so 0xFFFFFFFF reaches the caller as -1.
  return {Outcome::kRead, static_cast<std::int32_t>(number.DeviceNumber)};
}

std::unique_ptr<platform::DiskInterfaceSet> EjectPlatform::PresentDiskInterfaces() {
  const HDEVINFO set = ::SetupDiGetClassDevsW(&kDiskInterface, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  // This call signals failure with INVALID_HANDLE_VALUE, not null. A set without disks is no
  // failure: its first Read answers kEnd.
  if (set == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<SetupDiDiskSet>(set);
}

std::int32_t EjectPlatform::GetParent(platform::DeviceInstance device,
                                      platform::DeviceInstance& parent) {
  DEVINST found = 0;
  const CONFIGRET result = ::CM_Get_Parent(&found, device, 0);
  // On failure `parent` keeps its old value, so the caller must check the returned code, where 0
  // is CR_SUCCESS.
  if (result == CR_SUCCESS) parent = found;
  return static_cast<std::int32_t>(result);
}

std::int32_t EjectPlatform::RequestEject(platform::DeviceInstance device) {
  // With no veto buffer passed, Windows itself tells the user about a refusal, and the caller
  // learns only the code.
  return static_cast<std::int32_t>(::CM_Request_Device_EjectW(device, nullptr, nullptr, 0, 0));
}

}  // namespace vandrel::win32
