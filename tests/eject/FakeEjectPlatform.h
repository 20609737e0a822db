/*
 * Answers each platform question from public fields that a test fills in before running the code
 * under test, and appends device opens, enumeration steps, parent lookups and eject requests in
 * order to one log, `calls`. The two path builders add no line. Disk interfaces are walked through
 * a nested set that reads its entries from the platform object and logs into it, so one log shows
 * the whole sequence.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/Eject.h"

namespace vandrel::testing {

// A simulated device list: volumes and interface paths with their device numbers (the system's
// volume among them, which opens only when given a number), the present disk interfaces in
// enumeration order, and the configuration manager's answers. Every platform call is recorded.
class FakeEjectPlatform : public platform::EjectPlatform {
 public:
  using Outcome = platform::DeviceNumberReading::Outcome;

  struct Interface {
    platform::DiskInterfaceRead read = platform::DiskInterfaceRead::kRead;
    std::wstring path;
    platform::DeviceInstance instance = 0;
  };

  std::map<std::wstring, platform::DeviceNumberReading> numbers;  // a path not here won't open
  bool no_set = false;
  std::vector<Interface> interfaces;  // the walk ends after the last with kEnd
  std::int32_t parent_result = platform::kConfigSuccess;
  platform::DeviceInstance parent = 900;
  std::int32_t eject_result = platform::kConfigSuccess;
  std::vector<std::wstring> calls;

  // Helpers for the device list.
  void Volume(const std::wstring& drive, platform::DeviceNumberReading reading) {
    numbers[VolumePath(drive)] = reading;
  }
  void System(platform::DeviceNumberReading reading) { numbers[SystemVolumePath()] = reading; }
  // Call order is enumeration order. A path added twice is listed twice, but both entries share
  // the last reading, since `numbers` holds one per path.
  void Disk(const std::wstring& path, platform::DeviceInstance instance,
            platform::DeviceNumberReading reading) {
    interfaces.push_back({platform::DiskInterfaceRead::kRead, path, instance});
    numbers[path] = reading;
  }

  std::wstring VolumePath(const std::wstring& drive) override { return L"volume:" + drive; }
  std::wstring SystemVolumePath() override { return L"system volume"; }

  platform::DeviceNumberReading ReadDeviceNumber(const std::wstring& path) override {
    calls.push_back(L"open " + path);
    const auto found = numbers.find(path);
    return found == numbers.end() ? platform::DeviceNumberReading{Outcome::kCannotOpen}
                                  : found->second;
  }

  std::unique_ptr<platform::DiskInterfaceSet> PresentDiskInterfaces() override {
    calls.push_back(L"get set");
    // Logged before this check, so a refused set still leaves "get set" in the log.
    if (no_set) return nullptr;
    return std::make_unique<Set>(*this);
  }

  std::int32_t GetParent(platform::DeviceInstance device,
                         platform::DeviceInstance& found) override {
    calls.push_back(L"parent of " + std::to_wstring(device));
    // On failure `found` keeps whatever the caller put there.
    if (parent_result == platform::kConfigSuccess) found = parent;
    return parent_result;
  }

  std::int32_t RequestEject(platform::DeviceInstance device) override {
    calls.push_back(L"eject " + std::to_wstring(device));
    return eject_result;
  }

 private:
  class Set : public platform::DiskInterfaceSet {
   public:
    explicit Set(FakeEjectPlatform& owner) : owner_(owner) {}
    // The destruction is logged so that a test can see when the set is released relative to other
    // calls. The set must not outlive its owner.
    ~Set() override { owner_.calls.push_back(L"destroy set"); }
    platform::DiskInterfaceRead Read(std::uint32_t index, std::wstring& device_path,
                                     platform::DeviceInstance& instance) override {
      owner_.calls.push_back(L"read " + std::to_wstring(index));
      // With two interfaces, indexes 0 and 1 reach the entries and 2 gives kEnd; an empty list
      // ends at 0.
      if (index >= owner_.interfaces.size()) return platform::DiskInterfaceRead::kEnd;
      const Interface& entry = owner_.interfaces[index];
      // Any other result leaves both outputs as the previous read left them.
      if (entry.read == platform::DiskInterfaceRead::kRead) {
        device_path = entry.path;
        instance = entry.instance;
      }
      return entry.read;
    }

   private:
    FakeEjectPlatform& owner_;
  };
};

}  // namespace vandrel::testing
