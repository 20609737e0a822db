/*
 * Checks the wait for the main application to end: one probe of its mutex, and unless that shows
 * it gone, one pause of 3000 ms and a second probe that decides. The table feeds the probe results
 * to a fake platform in order, then compares the return value, the platform calls and the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Wait.h"
#include "fakes/FakeApp.h"
#include "fakes/FakeLog.h"

namespace vandrel {
namespace {

using platform::MutexProbe;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Expected once in every row whose first probe is not kCreated, so also when the probe could not
// tell.
constexpr char kStillAlive[] =
    "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate itself.";

struct WaitCase {
  const char* name;
  std::vector<MutexProbe> probes;
  bool goes_on;
  std::vector<std::wstring> calls;
  std::vector<std::string> lines;
};

TEST(WaitForMainApplication, ProbesPausesOnceAndRefuses) {
  // kCannotTell counts as still running on either probe. The "still running" row supplies a third
  // result that must stay unused: its calls end with the refusal after two probes.
  const WaitCase cases[] = {
      {"not running", {MutexProbe::kCreated}, true, {L"probe"}, {}},
      {"ends during the pause",
       {MutexProbe::kAlreadyExisted, MutexProbe::kCreated},
       true,
       {L"probe", L"sleep 3000", L"probe"},
       {kStillAlive}},
      {"second probe cannot tell",
       {MutexProbe::kAlreadyExisted, MutexProbe::kCannotTell},
       false,
       {L"probe", L"sleep 3000", L"probe", L"refuse [Caption] Text"},
       {kStillAlive}},
      {"lock cannot be looked at, twice",
       {MutexProbe::kCannotTell, MutexProbe::kCannotTell},
       false,
       {L"probe", L"sleep 3000", L"probe", L"refuse [Caption] Text"},
       {kStillAlive}},
      {"lock cannot be looked at, then free",
       {MutexProbe::kCannotTell, MutexProbe::kCreated},
       true,
       {L"probe", L"sleep 3000", L"probe"},
       {kStillAlive}},
      {"still running",
       {MutexProbe::kAlreadyExisted, MutexProbe::kAlreadyExisted, MutexProbe::kAlreadyExisted},
       false,
       {L"probe", L"sleep 3000", L"probe", L"refuse [Caption] Text"},
       {kStillAlive}},
  };
  for (const WaitCase& c : cases) {
    testing::ScopedFakeLog log;
    testing::FakeWaitPlatform platform;
    platform.probes = c.probes;
    // True only when the last probe made gave kCreated. The text is passed before the caption, but
    // the recorded call shows the caption first, in brackets.
    EXPECT_EQ(WaitForMainApplication(platform, L"Text", L"Caption"), c.goes_on) << c.name;
    EXPECT_THAT(platform.calls, ElementsAreArray(c.calls)) << c.name;
    EXPECT_THAT(log.Lines(), ElementsAreArray(c.lines)) << c.name;
  }
}

}  // namespace
}  // namespace vandrel
