/*
 * Checks the install worker without any dialog: how a package is recognised by its name, how a
 * single program is copied into place, and how a ZIP package is extracted and followed by its
 * post-install steps. The tests script the fake platform, call the worker directly on their own
 * thread and compare its platform calls and log lines, mostly as exact lists. A change in the
 * order of calls or in the wording of the log therefore fails here. Tests that loop over cases
 * build a fresh log and platform for each, so nothing recorded carries over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/FakeLog.h"
#include "platform/Text.h"
#include "update/FakeInstall.h"
#include "update/InstallUpdateWorker.h"

namespace vandrel {
namespace {

using ::testing::ElementsAreArray;
using testing::Extracted;
using testing::Throws;

// For "package.ZIP" the last four characters are ".ZIP", which folds to a match; for
// "package.zipx" they are "zipx", which does not. Four characters are enough, as ".zip" shows,
// while "zip", "a.z" and the empty path are too short and must give false without a read before
// their start.
TEST(IsZipPackage, LooksAtTheLastFourCharactersInAnyLetterCase) {
  const struct {
    const wchar_t* path;
    bool zip;
  } cases[] = {
      {L"C:\\Updates\\package.zip", true},
      {L"package.ZIP", true},
      {L"package.Zip", true},
      {L".zip", true},
      {L".ZiP", true},
      {L"package.zip ", false},
      {L"package.zipx", false},
      {L"package.zip.exe", false},
      {L"zip", false},
      {L"a.z", false},
      {L"", false},
      {L"package.exe", false},
      {L"package\u0130zip", false},  // only A to Z are folded: no dotted capital I
  };
  for (const auto& c : cases) EXPECT_EQ(IsZipPackage(c.path), c.zip) << "[" << c.path << "]";
}

// The log line is the same in all three cases, so the call list is what tells the outcomes apart.
// Removal must follow a successful copy, or a failed one would lose the only copy of the package.
// For one file under two names both steps are skipped, because removing the source could remove
// the program in place. The target is started in every case.
TEST(InstallSingleExecutable, CopiesDeletesTheSourceOnlyAfterASuccessfulCopyAndStarts) {
  const struct {
    bool same_file;
    bool copy_succeeds;
    std::vector<std::wstring> calls;
  } cases[] = {
      {false,
       true,
       {L"SameFile new.exe Vandrel.exe", L"CopyReplacing new.exe Vandrel.exe",
        L"RemoveFile new.exe", L"StartProgram Vandrel.exe"}},
      // The package is kept when its copy failed; the old target is started again.
      {false,
       false,
       {L"SameFile new.exe Vandrel.exe", L"CopyReplacing new.exe Vandrel.exe",
        L"StartProgram Vandrel.exe"}},
      // The package is the target under another name: it is the program in place, and started.
      {true, true, {L"SameFile new.exe Vandrel.exe", L"StartProgram Vandrel.exe"}},
  };
  for (const auto& c : cases) {
    testing::ScopedFakeLog log;
    testing::FakeInstallPlatform platform;
    platform.same_file = c.same_file;
    platform.copy_succeeds = c.copy_succeeds;
    InstallSingleExecutable(platform, L"new.exe", L"Vandrel.exe");
    EXPECT_THAT(platform.calls, ElementsAreArray(c.calls)) << c.same_file << c.copy_succeeds;
    EXPECT_THAT(log.Lines(), ElementsAreArray({"INFO: [Helper]Install single EXE file. From "
                                               "new.exe To Vandrel.exe."}));
  }
}

// The worker's ZIP branch over a scripted archive: exact log lines and platform calls.
class InstallZipPackageTest : public ::testing::Test {
 protected:
  // A relative target, but the fake's cwd is empty by default, so AbsolutePath returns it
  // unchanged and the expected calls show plain "T".
  const std::wstring target = L"T";
  // The separator is wrapped in a std::wstring because adding a single character to a literal
  // would move the pointer instead of joining text.
  const std::wstring batch =
      L"T" + std::wstring(1, kPathSeparator) + L"Temp" + kPathSeparator + L"PostScript.bat";
  const std::wstring repair_tool = L"T" + std::wstring(1, kPathSeparator) + L"RepairTool.exe";
  // The batch as the interpreter is given it: relative to the target, the current directory.
  const std::wstring batch_in_target =
      L"Temp" + std::wstring(1, kPathSeparator) + L"PostScript.bat";

  // Returns only the log lines; the platform calls stay in platform.calls, which is to be read
  // after this has run.
  std::vector<std::string> Run() {
    InstallZipPackage(platform, L"pkg.zip", target);
    return log.Lines();
  }

  testing::ScopedFakeLog log;
  testing::FakeInstallPlatform platform;
};

// Opens the log of each run with target "T", whether the installation then succeeds or fails.
constexpr char kInstallLine[] = "INFO: [Helper]Install ZIP package. From pkg.zip To T.";

// Entry 1 returns false and is logged as 0, yet entry 2 is still extracted. The calls also fix the
// order of the end: Close, then the reader's destruction, then the search for the steps. Neither
// step exists here, so each leaves a FindStep call and no log line.
TEST_F(InstallZipPackageTest, ExtractsEveryEntryAndGoesOnAfterAResultOfZero) {
  // An encrypted entry or one whose name leads out of the target is passed over with 0.
  platform.archive.entries = {Extracted{true}, Extracted{false}, Extracted{true}};
  EXPECT_THAT(Run(), ElementsAreArray({kInstallLine,
                                       "INFO: [Helper]Open ZIP package. Found 3 "
                                       "Entries.",
                                       "INFO: [Helper]Extract the 0 Entry. Result: 1",
                                       "INFO: [Helper]Extract the 1 Entry. Result: 0",
                                       "INFO: [Helper]Extract the 2 Entry. Result: 1"}));
  EXPECT_THAT(platform.calls,
              ElementsAreArray(std::vector<std::wstring>{
                  L"CreateFolderChain T", L"CreateZipReader", L"Open pkg.zip", L"ExtractEntry 0 T",
                  L"ExtractEntry 1 T", L"ExtractEntry 2 T", L"Close", L"~Reader",
                  L"FindStep " + batch, L"FindStep " + repair_tool}));
}

// An empty archive is no failure: the count is logged as 0, and with no steps in the target
// nothing follows it.
TEST_F(InstallZipPackageTest, AnArchiveWithoutEntriesExtractsNothing) {
  EXPECT_THAT(Run(),
              ElementsAreArray({kInstallLine, "INFO: [Helper]Open ZIP package. Found 0 Entries."}));
}

// In the third case the archive opens (-1), entry 0 gives 1 and entry 1 throws cause 11. The log
// then ends with code 11 and the scripted path, and entry 2 is not tried. In all four cases Close
// is missing and ~Reader present: the exception skips the one, and leaving the scope still brings
// the other. Cause 0 throws an exception without a code or path, so the line says only "Unknown
// Exception."
TEST_F(InstallZipPackageTest, AFailureEndsTheExtractionAndIsLoggedAtError) {
  const struct {
    const char* name;
    testing::FakeArchive archive;
    std::vector<std::string> lines;
    std::vector<std::wstring> reader_calls;  // between CreateZipReader and FindStep
  } cases[] = {
      {"missing package",
       {0, L"", {}},
       {kInstallLine, "ERROR: [Helper]Unknown Exception."},
       {L"Open pkg.zip", L"~Reader"}},
      {"not a ZIP archive",
       {18, L"/home/u/pkg.zip", {}},
       {kInstallLine, "ERROR: [Helper]CZipException. Code: 18. File: /home/u/pkg.zip"},
       {L"Open pkg.zip", L"~Reader"}},
      {"CRC failure in the second of three",
       {-1, L"/home/u/pkg.zip", {Extracted{true}, Throws{11}, Extracted{true}}},
       {kInstallLine, "INFO: [Helper]Open ZIP package. Found 3 Entries.",
        "INFO: [Helper]Extract the 0 Entry. Result: 1",
        "ERROR: [Helper]CZipException. Code: 11. File: /home/u/pkg.zip"},
       {L"Open pkg.zip", L"ExtractEntry 0 T", L"ExtractEntry 1 T", L"~Reader"}},
      {"read-only file at an entry's place",
       {-1, L"", {Throws{0}, Extracted{true}}},
       {kInstallLine, "INFO: [Helper]Open ZIP package. Found 2 Entries.",
        "ERROR: [Helper]Unknown Exception."},
       {L"Open pkg.zip", L"ExtractEntry 0 T", L"~Reader"}},
  };
  for (const auto& c : cases) {
    // Each case has its own log and platform; of the fixture only the step paths are used.
    testing::ScopedFakeLog case_log;
    testing::FakeInstallPlatform case_platform;
    case_platform.archive = c.archive;
    InstallZipPackage(case_platform, L"pkg.zip", L"T");
    EXPECT_THAT(case_log.Lines(), ElementsAreArray(c.lines)) << c.name;
    // The calls around the reader are the same in each case: the folder is made first, and both
    // steps are looked for even after a failure.
    std::vector<std::wstring> calls = {L"CreateFolderChain T", L"CreateZipReader"};
    calls.insert(calls.end(), c.reader_calls.begin(), c.reader_calls.end());
    calls.insert(calls.end(), {L"FindStep " + batch, L"FindStep " + repair_tool});
    EXPECT_THAT(case_platform.calls, ElementsAreArray(calls)) << c.name;
  }
}

TEST_F(InstallZipPackageTest, RunsTheBatchInTheTargetWaitsThenDeletesItThenStartsTheRepairTool) {
  // FindStep matches full paths, so the steps are listed with the target in front.
  platform.existing = {batch, repair_tool};
  platform.archive.entries = {Extracted{true}};
  EXPECT_THAT(Run(),
              ElementsAreArray({kInstallLine, "INFO: [Helper]Open ZIP package. Found 1 Entries.",
                                "INFO: [Helper]Extract the 0 Entry. Result: 1",
                                "INFO: [Helper]Execute PostScript.bat.",
                                "INFO: [Helper]Open RepairTool.exe."}));
  // Only the last seven calls matter here; extraction is covered elsewhere. The batch is run by
  // its path relative to the target, so the change of directory has to come first, and it is
  // removed by its full path. The bound of 600000 ms is ten minutes. The repair tool is looked for
  // after RunBatch has returned, so it is judged as it stands then.
  const std::vector<std::wstring> tail(platform.calls.end() - 7, platform.calls.end());
  EXPECT_THAT(tail, ElementsAreArray(std::vector<std::wstring>{
                        L"~Reader", L"FindStep " + batch, L"MakeCurrentDirectory T",
                        L"RunBatch " + batch_in_target + L" 600000", L"RemoveFile " + batch,
                        L"FindStep " + repair_tool, L"StartProgram " + repair_tool}));
}

// The steps depend on what the target holds, not on how the extraction went. The logged path is
// the one inside the exception, "/abs/package.zip", and not the "pkg.zip" that was passed in.
TEST_F(InstallZipPackageTest, PostInstallStepsRunAfterAFailureToo) {
  platform.existing = {batch, repair_tool};
  platform.archive.open_failure = 18;
  EXPECT_THAT(Run(), ElementsAreArray({kInstallLine,
                                       "ERROR: [Helper]CZipException. Code: 18. File: "
                                       "/abs/package.zip",
                                       "INFO: [Helper]Execute PostScript.bat.",
                                       "INFO: [Helper]Open RepairTool.exe."}));
  EXPECT_EQ(platform.calls.back(), L"StartProgram " + repair_tool);
}

// The directory is changed for the batch's sake alone, so without a batch neither call may appear
// anywhere in the list. The repair tool is started by its full path and does not need the change.
TEST_F(InstallZipPackageTest, WithoutABatchTheCurrentDirectoryStaysAndTheRepairToolStillStarts) {
  platform.existing = {repair_tool};
  Run();
  for (const std::wstring& call : platform.calls) {
    EXPECT_EQ(call.find(L"MakeCurrentDirectory"), std::wstring::npos) << call;
    EXPECT_EQ(call.find(L"RunBatch"), std::wstring::npos) << call;
  }
  EXPECT_EQ(platform.calls.back(), L"StartProgram " + repair_tool);
}

// A step that another user could have put there is taken as absent: no log line, not run, not
// deleted; the platform tells why. The other step goes on as before.
TEST_F(InstallZipPackageTest, RefusedStepsAreNeitherLoggedNorRunAndTheUserIsTold) {
  // The two steps are refused independently, to show that refusing one leaves the other's calls as
  // they were. A step that is not refused is put into existing and so has to run.
  const struct {
    const char* name;
    bool batch_refused;
    bool tool_refused;
    std::vector<std::string> lines;   // after the install line and the failure line
    std::vector<std::wstring> calls;  // after ~Reader
  } cases[] = {
      {"both refused",
       true,
       true,
       {},
       {L"FindStep " + batch, L"ReportRefusedStep " + batch + L": T is owned by user 1001",
        L"FindStep " + repair_tool,
        L"ReportRefusedStep " + repair_tool + L": T is owned by user 1001"}},
      {"batch refused",
       true,
       false,
       {"INFO: [Helper]Open RepairTool.exe."},
       {L"FindStep " + batch, L"ReportRefusedStep " + batch + L": T is owned by user 1001",
        L"FindStep " + repair_tool, L"StartProgram " + repair_tool}},
      {"repair tool refused",
       false,
       true,
       {"INFO: [Helper]Execute PostScript.bat."},
       {L"FindStep " + batch, L"MakeCurrentDirectory T",
        L"RunBatch " + batch_in_target + L" 600000", L"RemoveFile " + batch,
        L"FindStep " + repair_tool,
        L"ReportRefusedStep " + repair_tool + L": T is owned by user 1001"}},
  };
  for (const auto& c : cases) {
    testing::ScopedFakeLog case_log;
    testing::FakeInstallPlatform case_platform;
    // A failure to open keeps the part common to all cases short: no entry lines and no Close, so
    // the steps come straight after ~Reader.
    case_platform.archive.open_failure = 0;
    if (c.batch_refused) {
      // This text travels from FindStep's result into ReportRefusedStep, where it is recorded
      // after the path and a colon. It must not reach the log.
      case_platform.refused[batch] = L"T is owned by user 1001";
    } else {
      case_platform.existing.insert(batch);
    }
    if (c.tool_refused) {
      case_platform.refused[repair_tool] = L"T is owned by user 1001";
    } else {
      case_platform.existing.insert(repair_tool);
    }
    InstallZipPackage(case_platform, L"pkg.zip", L"T");
    std::vector<std::string> lines = {kInstallLine, "ERROR: [Helper]Unknown Exception."};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_THAT(case_log.Lines(), ElementsAreArray(lines)) << c.name;
    std::vector<std::wstring> calls = {L"CreateFolderChain T", L"CreateZipReader", L"Open pkg.zip",
                                       L"~Reader"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    EXPECT_THAT(case_platform.calls, ElementsAreArray(calls)) << c.name;
  }
}

// An empty target names no folder: nothing is made, read or extracted, and no step is looked
// for, not even at the top of the drive, where the steps' paths would then begin.
TEST_F(InstallZipPackageTest, AnEmptyTargetFailsAsAFolderThatCannotBeMade) {
  // With an empty folder in front, the joined path would begin with the separator, which means the
  // top of the drive.
  const std::wstring top_batch = std::wstring(1, kPathSeparator) + batch_in_target;
  const std::wstring top_tool = std::wstring(1, kPathSeparator) + L"RepairTool.exe";
  // The steps exist under the rooted and the relative spelling alike, so a lookup by either would
  // find something to run and leave calls behind. The archive has an entry for the same reason.
  platform.existing = {top_batch, top_tool, batch_in_target, L"RepairTool.exe"};
  platform.archive.entries = {Extracted{true}};
  InstallZipPackage(platform, L"pkg.zip", L"");
  // The final "To ." is an empty target followed by the sentence's full stop, not the current
  // directory.
  EXPECT_THAT(log.Lines(), ElementsAreArray({"INFO: [Helper]Install ZIP package. From pkg.zip To .",
                                             "ERROR: [Helper]Unknown Exception."}));
  // Not even CreateFolderChain is called: the failure is raised before the platform is asked for
  // anything that it records.
  EXPECT_THAT(platform.calls, ::testing::IsEmpty());
}

// A relative target is made absolute before anything uses it, so that the steps after the change
// of directory still find their files; the log shows it as given. Where the directory cannot be
// changed, the batch, named relative to it, is neither run nor deleted.
TEST(InstallUpdateWorker, RelativeTargetsAreTakenAgainstTheDirectoryAtTheStart) {
  const wchar_t s = kPathSeparator;
  const std::wstring cwd = s + std::wstring(L"cwd");
  // With "/" as the separator this is "/cwd/rel", the form in which the target must show in the
  // platform calls.
  const std::wstring rel = cwd + s + L"rel";
  const std::wstring batch = rel + s + L"Temp" + s + L"PostScript.bat";
  const std::wstring repair_tool = rel + s + L"RepairTool.exe";
  const std::wstring in_target = std::wstring(L"Temp") + s + L"PostScript.bat";
  // The archive has no entries, so Close follows Open directly. When the directory cannot be
  // changed, RunBatch and RemoveFile both drop out, while the repair tool, known by its full path,
  // still starts. The source keeps its relative name throughout; in the ZIP cases it is opened
  // before the directory changes.
  const struct {
    const char* name;
    bool zip;
    bool current_directory_changes;
    std::vector<std::wstring> calls;
  } cases[] = {
      {"ZIP package",
       true,
       true,
       {L"CreateFolderChain " + rel, L"CreateZipReader", L"Open pkg.zip", L"Close", L"~Reader",
        L"FindStep " + batch, L"MakeCurrentDirectory " + rel, L"RunBatch " + in_target + L" 600000",
        L"RemoveFile " + batch, L"FindStep " + repair_tool, L"StartProgram " + repair_tool}},
      {"ZIP package, no change of directory",
       true,
       false,
       {L"CreateFolderChain " + rel, L"CreateZipReader", L"Open pkg.zip", L"Close", L"~Reader",
        L"FindStep " + batch, L"MakeCurrentDirectory " + rel, L"FindStep " + repair_tool,
        L"StartProgram " + repair_tool}},
      {"single program",
       false,
       true,
       {L"SameFile new.exe " + rel, L"CopyReplacing new.exe " + rel, L"RemoveFile new.exe",
        L"StartProgram " + rel}},
  };
  for (const auto& c : cases) {
    testing::ScopedFakeLog log;
    testing::FakeInstallPlatform platform;
    // Setting cwd is what makes the fake turn relative paths into absolute ones.
    platform.cwd = cwd;
    // Present in the single-program case too, whose list has no FindStep: the steps belong to the
    // ZIP branch alone.
    platform.existing = {batch, repair_tool};
    platform.current_directory_changes = c.current_directory_changes;
    if (c.zip) {
      InstallZipPackage(platform, L"pkg.zip", L"rel");
      EXPECT_EQ(log.Lines().at(0), "INFO: [Helper]Install ZIP package. From pkg.zip To rel.");
    } else {
      // Here the target is the program file itself and not a folder, so "rel" is what gets
      // replaced and started.
      InstallSingleExecutable(platform, L"new.exe", L"rel");
      EXPECT_EQ(log.Lines().at(0), "INFO: [Helper]Install single EXE file. From new.exe To rel.");
    }
    EXPECT_THAT(platform.calls, ElementsAreArray(c.calls)) << c.name;
  }
}

TEST(InstallZipPackage, DerivedPathsAreConcatenatedAsTheTargetComes) {
  // A target that ends in a separator gives a doubled one: paths are used as they come.
  testing::ScopedFakeLog log;
  testing::FakeInstallPlatform platform;
  const std::wstring target = std::wstring(L"T") + kPathSeparator;
  InstallZipPackage(platform, L"pkg.zip", target);
  // Nothing exists in this target, so the last call is the lookup itself. With "/" as the
  // separator it reads "FindStep T//RepairTool.exe".
  EXPECT_EQ(platform.calls.back(), L"FindStep " + target + kPathSeparator + L"RepairTool.exe");
}

}  // namespace
}  // namespace vandrel
