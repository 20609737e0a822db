/*
 * Runs the install dialog from opening to result, with the window system and the installation both
 * faked. The fixture closes the loop between them: the worker's PostCompletion reaches on_post,
 * which queues the message that the modal loop hands to the dialog, and the dialog then ends with
 * 1. Window calls and install calls are compared as two separate lists, because the worker
 * normally has its own thread and the order between the two is not fixed. The last test reaches
 * the dialog through Relaunch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eject/FakeEjectPlatform.h"
#include "fakes/FakeApp.h"
#include "fakes/FakeLog.h"
#include "framework/Messages.h"
#include "update/FakeInstall.h"
#include "update/InstallUpdateDialog.h"
#include "update/Relaunch.h"

namespace vandrel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A dialog over the in-memory window system, whose worker's post lands in its queue.
struct DialogFixture {
  // The callback keeps this, so a fixture has to stay where it was built and must not be copied or
  // moved.
  DialogFixture() {
    install.on_post = [this](platform::WindowHandle window, unsigned message) {
      EXPECT_EQ(window, testing::FakeDialogPlatform::kWindow);
      window_system.Post(window, message);
    };
  }
  int Run(std::wstring source = L"new.exe") {
    // The dialog lives only for this call and is destroyed before Run returns, so a fixture can be
    // run again with its scripts and recorded calls kept.
    InstallUpdateDialog dialog(window_system, install, std::move(source), L"Vandrel.exe");
    return dialog.DoModal();
  }
  std::wstring Completion() const { return L"message " + std::to_wstring(WM_EVENT_UPDATE_UI); }

  // Declared first and so destroyed last: the log outlives both platforms.
  testing::ScopedFakeLog log;
  testing::FakeDialogPlatform window_system;
  testing::FakeInstallPlatform install;
};

// Built on use: the message number is registered during another unit's static initialisation.
std::vector<std::wstring> SingleExecutableInstall() {
  return {L"SameFile new.exe Vandrel.exe", L"CopyReplacing new.exe Vandrel.exe",
          L"RemoveFile new.exe", L"StartProgram Vandrel.exe",
          L"PostCompletion " + std::to_wstring(WM_EVENT_UPDATE_UI)};
}

// The stray message is queued before the run, so it is first out of the queue. It must come back
// as ignored, and the loop must go on to the real completion.
TEST(InstallUpdateDialog, InitialisesStartsTheWorkerAndEndsOnItsCompletionAlone) {
  DialogFixture f;
  // Another registered message arrives first: it does not end the dialog.
  f.window_system.Post(testing::FakeDialogPlatform::kWindow, WM_EVENT_UPDATE_UI + 1);
  EXPECT_EQ(f.Run(), 1);
  EXPECT_THAT(f.window_system.calls,
              ElementsAreArray(std::vector<std::wstring>{
                  L"RunModal 101", L"LoadAppIcon 102", L"SetWindowIcons", L"StartMarquee 1001 50",
                  L"StartThread", L"shown", L"message " + std::to_wstring(WM_EVENT_UPDATE_UI + 1),
                  L"ignored", f.Completion(), L"EndModal 1"}));
  EXPECT_THAT(f.install.calls, ElementsAreArray(SingleExecutableInstall()));
}

TEST(InstallUpdateDialog, AWorkerWithoutAThreadOfItsOwnStillInstallsAndEndsTheDialog) {
  // The completion is posted before the modal loop first runs; it waits in the queue.
  DialogFixture f;
  // StartThread still records its call before giving null, which is why the expected list keeps
  // it. The install calls must equal those of a threaded run.
  f.window_system.thread_fails = true;
  EXPECT_EQ(f.Run(), 1);
  EXPECT_THAT(f.window_system.calls,
              ElementsAreArray(std::vector<std::wstring>{
                  L"RunModal 101", L"LoadAppIcon 102", L"SetWindowIcons", L"StartMarquee 1001 50",
                  L"StartThread", L"shown", f.Completion(), L"EndModal 1"}));
  EXPECT_THAT(f.install.calls, ElementsAreArray(SingleExecutableInstall()));
}

TEST(InstallUpdateDialog, AFailedInstallationEndsTheDialogAsASuccessfulOneDoes) {
  DialogFixture f;
  // Matters only to the second run, as the first path does not end in .zip and opens no archive.
  // The value 0 throws a plain exception, hence the logged "Unknown Exception."
  f.install.archive.open_failure = 0;
  EXPECT_EQ(f.Run(L""), 1);  // an empty path is a single executable
  EXPECT_EQ(f.Run(L"missing.zip"), 1);
  EXPECT_THAT(f.log.Lines(), Contains("ERROR: [Helper]Unknown Exception."));
}

// RunModal returns before OnInitDialog, and the worker is started from there, so neither a thread
// nor an install call may appear. The -1 passes through DoModal unchanged.
TEST(InstallUpdateDialog, WithoutAWindowNothingIsInstalled) {
  DialogFixture f;
  f.window_system.window_fails = true;
  EXPECT_EQ(f.Run(), -1);
  EXPECT_THAT(f.window_system.calls, ElementsAreArray({L"RunModal 101"}));
  EXPECT_THAT(f.install.calls, IsEmpty());
  EXPECT_THAT(f.log.Lines(), IsEmpty());
}

// The fake asks for one paint per run, so each count is 0 or 1. OnPaint returns true only when the
// dialog drew the icon itself; false leaves the painting to the window system.
TEST(InstallUpdateDialog, PaintsItsIconWhileMinimisedAndPlainlyOtherwise) {
  for (const bool minimised : {false, true}) {
    DialogFixture f;
    f.window_system.minimised = minimised;
    f.Run();
    const std::vector<std::wstring>& calls = f.window_system.calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), L"PaintMinimisedIcon"), minimised ? 1 : 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), L"painted by the dialog"), minimised ? 1 : 0);
  }
}

TEST(Relaunch, RunsTheDialogOnlyWhenTheWaitLetsItGoOn) {
  const struct {
    // The scripted answers of the wait's mutex probes: created at the first probe lets the
    // relaunch go on, while already existing at both makes it give up.
    std::vector<platform::MutexProbe> probes;
    bool installs;
  } cases[] = {
      {{platform::MutexProbe::kCreated}, true},
      {{platform::MutexProbe::kAlreadyExisted, platform::MutexProbe::kAlreadyExisted}, false},
  };
  for (const auto& c : cases) {
    DialogFixture f;
    testing::FakeStartupPlatform startup;
    testing::FakeWaitPlatform wait;
    testing::FakeEjectPlatform eject;
    wait.probes = c.probes;
    const platform::Platform platform{startup, wait, eject, f.window_system, f.install};
    Relaunch(platform, L"new.exe", L"Vandrel.exe");
    EXPECT_EQ(f.log.Lines().front(), "INFO: [Helper]Relaunch was visited.");
    // RunModal records itself even when it fails, so an empty list proves that no dialog was
    // attempted. The visit is logged in both cases.
    EXPECT_EQ(f.window_system.calls.empty(), !c.installs);
    EXPECT_THAT(f.install.calls, c.installs ? ElementsAreArray(SingleExecutableInstall())
                                            : ElementsAreArray(std::vector<std::wstring>{}));
  }
}

}  // namespace
}  // namespace vandrel
