#include <gtest/gtest.h>

#include "platform/win32/Eject.h"

namespace vandrel {
namespace {

using Outcome = platform::DeviceNumberReading::Outcome;

TEST(Win32VolumePath, PutsTheArgumentsFirstUnitWhereTheLetterStands) {
  struct Case {
    std::wstring drive;
    std::wstring path;
  };
  const Case cases[] = {
      {L"E", L"\\\\.\\E:"},
      {L"E:\\", L"\\\\.\\E:"},
      {L"e:\\Vandrel", L"\\\\.\\e:"},
      {L"7", L"\\\\.\\7:"},
      // The NUL that ends an empty argument: the path as the system reads it ends at "\\.\".
      {L"", std::wstring(L"\\\\.\\\0:", 6)},
  };
  win32::EjectPlatform eject;
  for (const Case& c : cases) EXPECT_EQ(eject.VolumePath(c.drive), c.path) << c.drive.size();
}

TEST(Win32DeviceNumbers, AVolumeThatDoesNotOpenAndTheSystemVolume) {
  win32::EjectPlatform eject;
  EXPECT_EQ(eject.ReadDeviceNumber(eject.VolumePath(L"")).outcome, Outcome::kCannotOpen);
  // Wine answers 0 for its C: volume; a real disk volume gives its disk's number.
  const platform::DeviceNumberReading system = eject.ReadDeviceNumber(eject.VolumePath(L"C"));
  EXPECT_EQ(system.outcome, Outcome::kRead);
  EXPECT_GE(system.device_number, 0);
}

TEST(Win32DiskInterfaces, TheWalkEndsAndEveryReadInterfaceHasAPath) {
  win32::EjectPlatform eject;
  const auto set = eject.PresentDiskInterfaces();
  ASSERT_NE(set, nullptr);
  std::uint32_t index = 0;
  for (;; ++index) {
    ASSERT_LT(index, 1000u) << "the walk does not end";
    std::wstring path;
    platform::DeviceInstance instance = 0;
    const platform::DiskInterfaceRead read = set->Read(index, path, instance);
    if (read == platform::DiskInterfaceRead::kEnd) break;
    ASSERT_EQ(read, platform::DiskInterfaceRead::kRead) << index;
    EXPECT_FALSE(path.empty());
  }
}

}  // namespace
}  // namespace vandrel
