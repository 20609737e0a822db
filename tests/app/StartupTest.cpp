/*
 * Checks how RunStartup turns a list of command-line arguments into at most one command, and which
 * log lines it leaves on the way. The tests run it against a fake platform that supplies the
 * arguments and a fake command set that takes the place of the real commands. What RunStartup did
 * is then read back from the recorded calls and from the fake log, which is set up before the run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Startup.h"
#include "fakes/FakeApp.h"
#include "fakes/FakeLog.h"

namespace vandrel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// `args` holds the program at index 0, so the command word is at index 1. An empty
// `expected_calls` means that no command may run.
struct DispatchCase {
  std::vector<std::wstring> args;
  std::vector<std::wstring> expected_calls;
};

TEST(RunStartup, DispatchesOnlyTheExactCommandLines) {
  // The command word must match exactly, case and trailing space included, and so must the count:
  // three elements for unmount, four for update. An empty argument still counts as one, so
  // {helper, unmount, ""} runs "Unmount []", while {helper, unmount} runs nothing.
  const DispatchCase cases[] = {
      {{L"helper"}, {}},
      {{L"helper", L"update"}, {}},
      {{L"helper", L"unmount"}, {}},
      {{L"helper", L"unmount", L"E"}, {L"Unmount [E]"}},
      {{L"helper", L"update", L"pkg.zip"}, {}},
      {{L"helper", L"update", L"pkg.zip", L"C:\\Target"}, {L"Relaunch [pkg.zip] [C:\\Target]"}},
      {{L"helper", L"unmount", L"E", L"extra"}, {}},
      {{L"helper", L"update", L"a", L"b", L"c"}, {}},
      {{L"helper", L"Unmount", L"E"}, {}},
      {{L"helper", L"UPDATE", L"a", L"b"}, {}},
      {{L"helper", L"update ", L"a", L"b"}, {}},
      {{L"helper", L"unmount", L""}, {L"Unmount []"}},
      {{L"helper", L"update", L"", L""}, {L"Relaunch [] []"}},
      {{}, {}},
  };
  for (const DispatchCase& c : cases) {
    testing::ScopedFakeLog log;
    testing::FakeStartupPlatform platform;
    testing::RecordingCommands commands;
    platform.args = c.args;
    RunStartup(platform, commands);
    EXPECT_THAT(commands.calls, ElementsAreArray(c.expected_calls))
        << (c.args.size() > 1 ? c.args[1] : L"") << " with " << c.args.size() << " arguments";
    // Expected once in every row, also where the arguments are empty or match no command: the
    // registration does not depend on the dispatch.
    EXPECT_EQ(platform.control_registrations, 1);
  }
}

// The logged number is the index in `args`, so the lines start at 1 when the program is left out.
// An argument with spaces stays one line.
TEST(RunStartup, LogsStartLineThenEveryArgumentButTheProgram) {
  testing::ScopedFakeLog log;
  testing::FakeStartupPlatform platform;
  testing::RecordingCommands commands;
  platform.args = {L"C:\\Vandrel\\VandrelHelper.exe", L"update", L"D:\\Update 2\\pkg.zip",
                   L"C:\\Program Files\\Vandrel"};
  RunStartup(platform, commands);
  EXPECT_THAT(log.Lines(),
              ElementsAre("INFO: [Helper]InitInstance visited.",
                          "INFO: [Helper]CommandLine. Parameter: 1. Content: update",
                          "INFO: [Helper]CommandLine. Parameter: 2. Content: D:\\Update 2\\pkg.zip",
                          "INFO: [Helper]CommandLine. Parameter: 3. Content: C:\\Program "
                          "Files\\Vandrel"));
}

TEST(RunStartup, ArgumentLinesComeBeforeTheCommandRuns) {
  testing::ScopedFakeLog log;
  testing::FakeStartupPlatform platform;
  platform.args = {L"helper", L"unmount", L"E:"};
  // This command writes to the same log as RunStartup, so the order of the lines shows what ran
  // first.
  struct LoggingCommands : testing::RecordingCommands {
    int Unmount(std::wstring drive) override {
      WriteLog(LogLevel::Info, L"[Helper]Unmount was visited.");
      return 0;
    }
  } commands;
  RunStartup(platform, commands);
  EXPECT_THAT(log.Lines(), ElementsAre("INFO: [Helper]InitInstance visited.",
                                       "INFO: [Helper]CommandLine. Parameter: 1. Content: unmount",
                                       "INFO: [Helper]CommandLine. Parameter: 2. Content: E:",
                                       "INFO: [Helper]Unmount was visited."));
}

TEST(RunStartup, UnsplittableCommandLineWritesOnlyTheStartLine) {
  testing::ScopedFakeLog log;
  testing::FakeStartupPlatform platform;
  testing::RecordingCommands commands;
  // `args` is not filled in here: with nothing to list, the start line stands alone and no command
  // runs.
  RunStartup(platform, commands);
  EXPECT_THAT(log.Lines(), ElementsAre("INFO: [Helper]InitInstance visited."));
  EXPECT_THAT(commands.calls, IsEmpty());
}

}  // namespace
}  // namespace vandrel
