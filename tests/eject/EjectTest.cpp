/*
 * Checks the path from a drive letter to an ejected disk, and the Unmount command that puts the
 * wait for the main application in front of it. EjectDrive reads the volume's device number,
 * compares it with that of the system volume, lists the disk interfaces, opens them until one
 * reports the same number, and ejects the parent of that one. The fake platform is told which
 * numbers, interfaces and results to give, and records its calls. Most checks compare the log and
 * those calls in full, so a changed order fails as well as a changed result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "eject/Eject.h"
#include "eject/FakeEjectPlatform.h"
#include "eject/Unmount.h"
#include "fakes/FakeApp.h"
#include "fakes/FakeLog.h"
#include "platform/Platform.h"
#include "update/FakeInstall.h"

namespace vandrel {
namespace {

using platform::DiskInterfaceRead;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeEjectPlatform;
using Outcome = platform::DeviceNumberReading::Outcome;

// The two failures leave different traces: EjectDrive logs 0 for a volume that cannot be opened
// and -1 for one whose query fails.
constexpr platform::DeviceNumberReading kCannotOpen{Outcome::kCannotOpen};
constexpr platform::DeviceNumberReading kQueryFailed{Outcome::kQueryFailed};
// The outcome stays kRead for a negative number too, which lets the tests show that such a reading
// is still refused.
constexpr platform::DeviceNumberReading Number(std::int32_t number) {
  return {Outcome::kRead, number};
}

// The drive E: on disk 3, behind three present interfaces of which the last holds it.
void ThreeDisks(FakeEjectPlatform& p) {
  p.Volume(L"E", Number(3));
  // The instances 10, 11 and 13 differ from the device numbers 0, 1 and 3, so a mix-up of the two
  // would show in the recorded "parent of 13".
  p.Disk(L"disk0", 10, Number(0));
  p.Disk(L"disk1", 11, Number(1));
  p.Disk(L"disk3", 13, Number(3));
}

// The lines of ThreeDisks up to its match, then `tail`.
std::vector<std::string> ThreeDisksMatched(std::vector<std::string> tail) {
  // All three interfaces are logged before the match, because the listing is finished before any
  // number is compared.
  std::vector<std::string> lines = {
      "INFO: [Helper]Vandrel's device number is: 3.", "INFO: [Helper]EnumerateDevices: disk0",
      "INFO: [Helper]EnumerateDevices: disk1", "INFO: [Helper]EnumerateDevices: disk3",
      "INFO: [Helper]Matched device path: disk3."};
  lines.insert(lines.end(), tail.begin(), tail.end());
  return lines;
}
// The calls of ThreeDisks up to its match, then `tail`.
std::vector<std::wstring> ThreeDisksWalked(std::vector<std::wstring> tail) {
  // Three disks take four reads: the one at index 3 finds the end. The set is destroyed before the
  // first disk is opened.
  std::vector<std::wstring> calls = {L"open volume:E", L"open system volume",
                                     L"get set",       L"read 0",
                                     L"read 1",        L"read 2",
                                     L"read 3",        L"destroy set",
                                     L"open disk0",    L"open disk1",
                                     L"open disk3"};
  calls.insert(calls.end(), tail.begin(), tail.end());
  return calls;
}

// One situation for EjectDrive: `setup` prepares a fresh fake, and `result` is the expected return
// value. `lines` is compared in every row, so it must list the whole log.
struct EjectCase {
  const char* name;
  std::function<void(FakeEjectPlatform&)> setup;
  bool result;
  std::vector<std::string> lines;
  std::vector<std::wstring> calls;  // checked when not empty
};

TEST(EjectDrive, LinesAndResultForEachOutcome) {
  // A true result does not prove that a disk was ejected: it is also given when no interface is
  // present or none reports the drive's number. False stands for a drive without a usable number,
  // a missing set, or a failed parent or eject step.
  const EjectCase cases[] = {
      {"the volume path cannot be opened",
       [](FakeEjectPlatform& p) { p.Disk(L"disk0", 10, Number(0)); },
       false,
       {"INFO: [Helper]Vandrel's device number is: 0."},
       {L"open volume:E"}},
      {"the volume's query fails",
       [](FakeEjectPlatform& p) { p.Volume(L"E", kQueryFailed); },
       false,
       {"INFO: [Helper]Vandrel's device number is: -1."},
       {L"open volume:E"}},
      {"a negative number counts as a failed query",
       [](FakeEjectPlatform& p) { p.Volume(L"E", Number(-7)); },
       false,
       {"INFO: [Helper]Vandrel's device number is: -7."},
       {L"open volume:E"}},
      {"the interface set cannot be had",
       [](FakeEjectPlatform& p) {
         // The disks are all there, so the missing set alone stops the run. No "destroy set"
         // follows, as there is no set to release.
         ThreeDisks(p);
         p.no_set = true;
       },
       false,
       {"INFO: [Helper]Vandrel's device number is: 3."},
       {L"open volume:E", L"open system volume", L"get set"}},
      {"no present disk interface",
       [](FakeEjectPlatform& p) { p.Volume(L"E", Number(3)); },
       true,
       {"INFO: [Helper]Vandrel's device number is: 3."},
       {L"open volume:E", L"open system volume", L"get set", L"read 0", L"destroy set"}},
      {"no interface reports the number",
       [](FakeEjectPlatform& p) {
         // Interfaces that cannot be opened or give no number are passed over, and the search goes
         // on to the next one.
         p.Volume(L"E", Number(3));
         p.Disk(L"disk0", 10, Number(0));
         p.Disk(L"unopenable", 11, kCannotOpen);
         p.Disk(L"no number", 12, kQueryFailed);
       },
       true,
       {"INFO: [Helper]Vandrel's device number is: 3.", "INFO: [Helper]EnumerateDevices: disk0",
        "INFO: [Helper]EnumerateDevices: unopenable", "INFO: [Helper]EnumerateDevices: no number"},
       {L"open volume:E", L"open system volume", L"get set", L"read 0", L"read 1", L"read 2",
        L"read 3", L"destroy set", L"open disk0", L"open unopenable", L"open no number"}},
      {"the eject is accepted", ThreeDisks, true,
       ThreeDisksMatched(
           {"INFO: [Helper]Get parent device result: 0.", "INFO: [Helper]Eject device result: 0."}),
       ThreeDisksWalked({L"parent of 13", L"eject 900"})},
      {"the parent cannot be had",
       [](FakeEjectPlatform& p) {
         // This 13 is a result code and has nothing to do with instance 13. Any eject after it
         // would show up in the calls.
         ThreeDisks(p);
         p.parent_result = 13;
       },
       false, ThreeDisksMatched({"INFO: [Helper]Get parent device result: 13."}),
       ThreeDisksWalked({L"parent of 13"})},
      {"the eject is refused",
       [](FakeEjectPlatform& p) {
         ThreeDisks(p);
         p.eject_result = 23;
       },
       false,
       ThreeDisksMatched({"INFO: [Helper]Get parent device result: 0.",
                          "INFO: [Helper]Eject device result: 23."}),
       ThreeDisksWalked({L"parent of 13", L"eject 900"})},
      // The running system's own disk is never ejected: the drive on it counts as on no disk.
      {"the drive lies on the disk that holds the running system",
       [](FakeEjectPlatform& p) {
         // The volume reads as 3, and so does the system volume, so the logged number becomes -1
         // and the run ends before the interface set is asked for.
         ThreeDisks(p);
         p.System(Number(3));
       },
       false,
       {"INFO: [Helper]Vandrel's device number is: -1."},
       {L"open volume:E", L"open system volume"}},
      {"the running system on another disk",
       [](FakeEjectPlatform& p) {
         ThreeDisks(p);
         p.System(Number(0));
       },
       true,
       ThreeDisksMatched(
           {"INFO: [Helper]Get parent device result: 0.", "INFO: [Helper]Eject device result: 0."}),
       ThreeDisksWalked({L"parent of 13", L"eject 900"})},
      {"the running system on no disk rules out none",
       [](FakeEjectPlatform& p) {
         // Without a number for the system volume there is nothing to compare with, and the drive
         // on disk 3 is ejected as usual.
         ThreeDisks(p);
         p.System(kQueryFailed);
       },
       true,
       ThreeDisksMatched(
           {"INFO: [Helper]Get parent device result: 0.", "INFO: [Helper]Eject device result: 0."}),
       ThreeDisksWalked({L"parent of 13", L"eject 900"})},
      {"a volume numbered 0 goes on to the walk",
       [](FakeEjectPlatform& p) {
         // 0 is a valid disk number. The first row logs 0 as well, for a volume that did not open,
         // so that log line alone does not tell the two apart.
         p.Volume(L"E", Number(0));
         p.Disk(L"disk0", 10, Number(0));
       },
       true,
       {"INFO: [Helper]Vandrel's device number is: 0.", "INFO: [Helper]EnumerateDevices: disk0",
        "INFO: [Helper]Matched device path: disk0.", "INFO: [Helper]Get parent device result: 0.",
        "INFO: [Helper]Eject device result: 0."},
       {}},
      {"only the first of two matching interfaces is opened, written and ejected, even refused",
       [](FakeEjectPlatform& p) {
         // All three interfaces are listed, but opening stops at "first", so no "open second" is
         // expected. The refusal with 23 does not make the search go on to the other match.
         p.Volume(L"E", Number(3));
         p.Disk(L"unopenable", 10, kCannotOpen);
         p.Disk(L"first", 11, Number(3));
         p.Disk(L"second", 12, Number(3));
         p.eject_result = 23;
       },
       false,
       {"INFO: [Helper]Vandrel's device number is: 3.",
        "INFO: [Helper]EnumerateDevices: unopenable", "INFO: [Helper]EnumerateDevices: first",
        "INFO: [Helper]EnumerateDevices: second", "INFO: [Helper]Matched device path: first.",
        "INFO: [Helper]Get parent device result: 0.", "INFO: [Helper]Eject device result: 23."},
       {L"open volume:E", L"open system volume", L"get set", L"read 0", L"read 1", L"read 2",
        L"read 3", L"destroy set", L"open unopenable", L"open first", L"parent of 11",
        L"eject 900"}},
  };
  for (const EjectCase& c : cases) {
    testing::ScopedFakeLog log;
    FakeEjectPlatform platform;
    c.setup(platform);
    EXPECT_EQ(EjectDrive(platform, L"E"), c.result) << c.name;
    EXPECT_THAT(log.Lines(), ElementsAreArray(c.lines)) << c.name;
    if (!c.calls.empty()) {
      EXPECT_THAT(platform.calls, ElementsAreArray(c.calls)) << c.name;
    }
  }
}

// Of the three failures inside the walk that have no rule of their own, a failed enumeration
// call ends the walk (the next index would fail alike, and the walk might not end); an
// interface without a usable detail size or buffer is passed over like an unreadable detail.
TEST(EnumerateDevices, ListsOnlyInterfacesWhoseDetailWasRead) {
  testing::ScopedFakeLog log;
  FakeEjectPlatform platform;
  // Indexes 1 to 4 show that unusable interfaces are skipped, with the walk reaching "b" at 4. The
  // failure at 5 ends it, so index 6 is not read.
  platform.interfaces = {
      {DiskInterfaceRead::kRead, L"a", 1},
      {DiskInterfaceRead::kDetailUnreadable, L"", 0},
      {DiskInterfaceRead::kNoDetailSize, L"", 0},
      {DiskInterfaceRead::kNoDetailBuffer, L"", 0},
      {DiskInterfaceRead::kRead, L"b", 2},
      {DiskInterfaceRead::kEnumerationFailed, L"", 0},
      {DiskInterfaceRead::kRead, L"after the failure", 3},
  };
  // The old contents must be gone afterwards: the lists are replaced, not added to.
  std::vector<std::wstring> paths = {L"stale"};
  std::vector<platform::DeviceInstance> instances = {99};
  // A walk cut short by a failed enumeration still counts as a success, with what was found before
  // it.
  EXPECT_TRUE(EnumerateDevices(platform, paths, instances));
  EXPECT_THAT(paths, ElementsAre(L"a", L"b"));
  // The lists run in parallel: the instance at an index belongs to the path at the same index, and
  // a skipped interface leaves no gap in either.
  EXPECT_THAT(instances, ElementsAre(1u, 2u));
  EXPECT_THAT(log.Lines(), ElementsAre("INFO: [Helper]EnumerateDevices: a",
                                       "INFO: [Helper]EnumerateDevices: b"));
  EXPECT_THAT(platform.calls, ElementsAre(L"get set", L"read 0", L"read 1", L"read 2", L"read 3",
                                          L"read 4", L"read 5", L"destroy set"));
}

TEST(EnumerateDevices, EmptiesTheListsWhenThereIsNoSet) {
  testing::ScopedFakeLog log;
  FakeEjectPlatform platform;
  platform.no_set = true;
  std::vector<std::wstring> paths = {L"stale"};
  std::vector<platform::DeviceInstance> instances = {99};
  // False tells a missing set from a set without disks, and the stale entries are cleared in this
  // case too.
  EXPECT_FALSE(EnumerateDevices(platform, paths, instances));
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(instances.empty());
}

TEST(GetDeviceNumberByPath, LeavesTheNumberWhenThePathDoesNotOpen) {
  struct Case {
    platform::DeviceNumberReading reading;
    bool valid;
    std::int32_t number;
  };
  // Only a path that does not open leaves the caller's 42 in place. A failed query stores -1, and
  // a negative reading such as -2 is stored as it is but reported as invalid.
  const Case cases[] = {
      {kCannotOpen, false, 42}, {kQueryFailed, false, -1}, {Number(0), true, 0},
      {Number(7), true, 7},     {Number(-2), false, -2},
  };
  for (const Case& c : cases) {
    FakeEjectPlatform platform;
    // A path the fake has no number for is one that does not open, so that case is made by adding
    // nothing.
    if (c.reading.outcome != Outcome::kCannotOpen) platform.numbers[L"p"] = c.reading;
    std::int32_t number = 42;
    EXPECT_EQ(GetDeviceNumberByPath(platform, L"p", number), c.valid) << c.number;
    EXPECT_EQ(number, c.number);
  }
}

// Everything Unmount needs. `platform` is built from the five fakes and so must stay declared
// after them, since members are initialised in the order of their declaration.
struct UnmountFixture {
  testing::ScopedFakeLog log;
  testing::FakeStartupPlatform startup;
  testing::FakeWaitPlatform wait;
  FakeEjectPlatform eject;
  testing::FakeDialogPlatform dialog;
  testing::FakeInstallPlatform install;
  platform::Platform platform{startup, wait, eject, dialog, install};
};

TEST(Unmount, GivesZeroWithoutTouchingTheDriveWhenTheWaitRefuses) {
  UnmountFixture f;
  ThreeDisks(f.eject);
  // Both probes find the application running, so the wait refuses after its one pause.
  f.wait.probes = {platform::MutexProbe::kAlreadyExisted, platform::MutexProbe::kAlreadyExisted};
  EXPECT_EQ(Unmount(f.platform, L"E"), 0);
  // The drive is set up and could be ejected, so the empty call list shows that the refusal comes
  // before any access to it.
  EXPECT_TRUE(f.eject.calls.empty());
  EXPECT_THAT(f.log.Lines(),
              ElementsAre("INFO: [Helper]Unmount was visited.",
                          "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate "
                          "itself."));
  EXPECT_THAT(f.wait.calls.back(),
              ::testing::StartsWith(L"refuse [Vandrel - Eject Drive] We can't eject your Vandrel "
                                    L"drive now, please ensure you have closed all files inside "
                                    L"your Vandrel drive and try again."));
}

TEST(Unmount, GivesTheEjectsResultAfterTheWait) {
  struct Case {
    std::int32_t eject_result;
    int result;
  };
  // Unmount turns the eject's outcome into a number: an accepted eject (0) gives 1, a refused one
  // (23) gives 0.
  for (const Case c : {Case{0, 1}, Case{23, 0}}) {
    UnmountFixture f;
    ThreeDisks(f.eject);
    f.eject.eject_result = c.eject_result;
    EXPECT_EQ(Unmount(f.platform, L"E"), c.result);
    const std::vector<std::string> lines = f.log.Lines();
    // Stops the test here when there are fewer than two lines, as the checks below index into the
    // vector.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO: [Helper]Unmount was visited.");
    EXPECT_EQ(lines[1], "INFO: [Helper]Vandrel's device number is: 3.");
  }
}

TEST(Unmount, HandsTheWholeArgumentToThePlatformToNameTheVolume) {
  UnmountFixture f;
  // No volume is set up under this name, so the run ends at the open with 0. The recorded call
  // shows that the argument arrived uncut and with its case unchanged.
  EXPECT_EQ(Unmount(f.platform, L"e:\\rest"), 0);
  EXPECT_THAT(f.eject.calls, ElementsAre(L"open volume:e:\\rest"));
}

}  // namespace
}  // namespace vandrel
