// The outcome reader over logs in the helper's own line format: the README's runs, cut short,
// overlapping, with escaped arguments and the main application's own lines in between. The
// shell tests beside this file run it on logs of real runs of both programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VandrelOutcome.h"

namespace vandrel::outcome {
namespace {

// The package and target that each row of the first test asks ReadUpdate about. A run logged with
// another path, such as Vandrel-2.0.zip, is not the one asked for.
constexpr const char* kPackage = "/tmp/vs/Vandrel-2.1.zip";
constexpr const char* kTarget = "/tmp/vs/install";

// Log lines from messages: "E:" marks an ERROR line, every other one is INFO; a message without
// "[Helper]" in front is the main application's own.
std::string Log(const std::vector<std::string>& messages) {
  // Every line carries the same time stamp, so only the order and text of the lines can tell runs
  // apart. "E:[Helper]Unknown Exception." becomes "- 2026-12-17 14:25:08 ERROR: [Helper]Unknown
  // Exception." with CR LF at its end.
  std::string log;
  for (const std::string& m : messages) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; an "E:" further inside a message stays part of its text.
    const bool error = m.rfind("E:", 0) == 0;
    log += "- 2026-12-17 14:25:08 " + std::string(error ? "ERROR" : "INFO") + ": " +
           (error ? m.substr(2) : m) + "\r\n";
  }
  return log;
}

// The five lines that open an update run, up to the relaunch. A test appends what happened next,
// or nothing, which leaves a run that had only begun.
std::vector<std::string> Start(const std::string& package = kPackage,
                               const std::string& target = kTarget) {
  return {"[Helper]InitInstance visited.", "[Helper]CommandLine. Parameter: 1. Content: update",
          "[Helper]CommandLine. Parameter: 2. Content: " + package,
          "[Helper]CommandLine. Parameter: 3. Content: " + target, "[Helper]Relaunch was visited."};
}

// Joins log fragments in reading order. The left side is taken by value, so shared constants such
// as kZip stay unchanged. A braced list cannot be an operand of +, which is why the rows below
// spell out std::vector<std::string>{...} around their extra lines.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A vector of one line rather than a string, so that it joins with + like the other fragments.
const std::vector<std::string> kZip = {std::string("[Helper]Install ZIP package. From ") +
                                       kPackage + " To " + kTarget + "."};

// The announced count and the number of results are separate so that a log can stop early:
// Entries(4, 2) says 4 entries were found but gives results for entries 0 and 1 only. Entries(4,
// 0) is a package that was opened and had nothing extracted.
std::vector<std::string> Entries(int n, int results) {
  std::vector<std::string> lines = {"[Helper]Open ZIP package. Found " + std::to_string(n) +
                                    " Entries."};
  for (int i = 0; i < results; ++i) {
    lines.push_back("[Helper]Extract the " + std::to_string(i) + " Entry. Result: 1");
  }
  return lines;
}

const std::vector<std::string> kSteps = {"[Helper]Execute PostScript.bat.",
                                         "[Helper]Open RepairTool.exe."};

// One log and what the reader must make of it. The defaults describe a run without a failure, with
// no entry it stopped at (-1) and the package still on disk, so a row spells out only the fields
// up to the last one that differs.
struct Case {
  const char* name;
  std::string log;
  Outcome outcome;
  Failure failure = Failure::kNone;
  int cause = 0;
  int stopped_at = -1;
  bool package_present = true;
};

TEST(OutcomeTest, TellsEachRunAsItsLinesDo) {
  const std::vector<std::string> whole = Start() + kZip + Entries(4, 4) + kSteps;
  // A complete run of a different command. Placed after a finished update it changes nothing;
  // placed after an unfinished one it makes the outcome unknown, since later lines can no longer
  // be tied to the update.
  const std::vector<std::string> other_run = {
      "[Helper]InitInstance visited.", "[Helper]CommandLine. Parameter: 1. Content: unmount",
      "[Helper]CommandLine. Parameter: 2. Content: /media/v", "[Helper]Unmount was visited."};
  // Entry 1 of 3 fails with result 0, yet entry 2 follows, so the run went on to its end and
  // counts as installed with an entry passed over, not as stopped.
  std::vector<std::string> passed_over = Start() + kZip + Entries(3, 1);
  passed_over.push_back("[Helper]Extract the 1 Entry. Result: 0");
  passed_over.push_back("[Helper]Extract the 2 Entry. Result: 1");
  // Two helpers started at once: their argument lines alternate.
  const std::vector<std::string> begun_together = {
      "[Helper]InitInstance visited.",
      "[Helper]InitInstance visited.",
      "[Helper]CommandLine. Parameter: 1. Content: update",
      "[Helper]CommandLine. Parameter: 1. Content: update",
      "[Helper]CommandLine. Parameter: 2. Content: /tmp/vs/Vandrel-2.0.zip",
      std::string("[Helper]CommandLine. Parameter: 2. Content: ") + kPackage,
      std::string("[Helper]CommandLine. Parameter: 3. Content: ") + kTarget,
      std::string("[Helper]CommandLine. Parameter: 3. Content: ") + kTarget,
      "[Helper]Relaunch was visited.",
      "[Helper]Relaunch was visited."};
  // All four results are present, but a helper line that does not belong to an update stands
  // between entries 1 and 2. The expected answer is unknown, not installed whole.
  std::vector<std::string> foreign = Start() + kZip + Entries(4, 2);
  foreign.push_back("[Helper]Vandrel's device number is: 3.");
  foreign = foreign + std::vector<std::string>{"[Helper]Extract the 2 Entry. Result: 1",
                                               "[Helper]Extract the 3 Entry. Result: 1"};
  // The line in the middle has no "[Helper]" in front, so unlike the one in `foreign` it must not
  // disturb the reading.
  std::vector<std::string> main_app_between = Start() + kZip + Entries(2, 1);
  main_app_between.push_back("Vandrel started, version 2.0");
  main_app_between.push_back("[Helper]Extract the 1 Entry. Result: 1");
  // The same finished run with each CR taken out, to show that the reader accepts both line
  // endings.
  std::string lf_only = Log(whole);
  for (std::size_t at; (at = lf_only.find('\r')) != std::string::npos;) lf_only.erase(at, 1);

  // Several rows differ in one thing only. "single program replaced" and "single program kept"
  // have the same log, and just package_present decides between them. "missing package" and "did
  // not fit" end in the same error, but the second had already opened a package of 4 entries, so
  // it reports entry 0 as the one it stopped at while the first keeps -1. The pause line alone
  // means refused; followed by an installation it does not.
  const Case cases[] = {
      {"whole", Log(whole), Outcome::kInstalledWhole},
      {"whole with LF alone", lf_only, Outcome::kInstalledWhole},
      {"an entry passed over", Log(passed_over), Outcome::kInstalledPassedOver},
      {"no entries", Log(Start() + kZip + Entries(0, 0)), Outcome::kInstalledWhole},
      {"missing package",
       Log(Start() + kZip + std::vector<std::string>{"E:[Helper]Unknown Exception."}),
       Outcome::kUntouched, Failure::kOther},
      {"did not fit",
       Log(Start() + kZip + Entries(4, 0) +
           std::vector<std::string>{"E:[Helper]Unknown Exception."}),
       Outcome::kUntouched, Failure::kOther, 0, 0},
      {"damaged at entry 1",
       Log(Start() + kZip + Entries(4, 1) +
           std::vector<std::string>{std::string("E:[Helper]CZipException. Code: 6. File: ") +
                                    kPackage}),
       Outcome::kStopped, Failure::kDamaged, 6, 1},
      {"not a ZIP package",
       Log(Start() + kZip +
           std::vector<std::string>{std::string("E:[Helper]CZipException. Code: 18. File: ") +
                                    kPackage}),
       Outcome::kUntouched, Failure::kDamaged, 18},
      {"refused",
       Log(Start() +
           std::vector<std::string>{
               "[Helper]Vandrel.exe is still alive, wait for it to terminate itself."}),
       Outcome::kRefused},
      {"went on after the pause",
       Log(Start() +
           std::vector<std::string>{
               "[Helper]Vandrel.exe is still alive, wait for it to terminate itself."} +
           kZip + Entries(1, 1)),
       Outcome::kInstalledWhole},
      {"single program replaced",
       Log(Start() +
           std::vector<std::string>{std::string("[Helper]Install single EXE file. From ") +
                                    kPackage + " To " + kTarget + "."}),
       Outcome::kSingleReplaced, Failure::kNone, 0, -1, false},
      {"single program kept",
       Log(Start() +
           std::vector<std::string>{std::string("[Helper]Install single EXE file. From ") +
                                    kPackage + " To " + kTarget + "."}),
       Outcome::kSingleKept},
      {"not understood",
       Log({"[Helper]InitInstance visited.", "[Helper]CommandLine. Parameter: 1. Content: update",
            std::string("[Helper]CommandLine. Parameter: 2. Content: ") + kPackage,
            std::string("[Helper]CommandLine. Parameter: 3. Content: ") + kTarget,
            "[Helper]CommandLine. Parameter: 4. Content: now"}),
       Outcome::kNotUnderstood},
      {"cut short", Log(Start() + kZip + Entries(4, 2)), Outcome::kRunningOrKilled},
      {"an earlier run of another package",
       Log(Start("/tmp/vs/Vandrel-2.0.zip") + Start() + kZip + Entries(1, 1)),
       Outcome::kInstalledWhole},
      {"a later run of another command", Log(whole + other_run), Outcome::kInstalledWhole},
      {"the main application's lines between", Log(main_app_between), Outcome::kInstalledWhole},
      {"no such run", Log(Start("/tmp/vs/Vandrel-2.0.zip")), Outcome::kUnknown},
      {"runs begun together", Log(begun_together + kZip + Entries(1, 1)), Outcome::kUnknown},
      {"a run without arguments just before",
       Log(std::vector<std::string>{"[Helper]InitInstance visited."} + whole),
       Outcome::kInstalledWhole},
      {"a later run before the outcome", Log(Start() + kZip + Entries(4, 2) + other_run),
       Outcome::kUnknown},
      {"another run's line in between", Log(foreign), Outcome::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // package_present stands in for a look at the disk, so no file has to exist under /tmp/vs.
    const RunOutcome run = ReadUpdate(c.log, kPackage, kTarget, c.package_present);
    // Outcomes are compared by name so that a mismatch prints words, with the reader's own reason
    // beside them.
    EXPECT_EQ(Name(run.outcome), std::string(Name(c.outcome))) << run.why;
    EXPECT_EQ(run.failure, c.failure);
    EXPECT_EQ(run.cause, c.cause);
    EXPECT_EQ(run.stopped_at, c.stopped_at);
  }
}

// Checks the escaping by itself, then through a whole log: the reader is given the raw path and
// has to find the run whose lines hold the escaped one.
TEST(OutcomeTest, FindsArgumentsAsTheLogEscapesThem) {
  const struct {
    std::string given, logged;
  } cases[] = {
      {"C:\\new\\Vandrel.zip", "C:\\new\\Vandrel.zip"},
      {"C:\\x41\\Vandrel.zip", "C:\\x5Cx41\\Vandrel.zip"},
      {"/tmp/a\nb.zip", "/tmp/a\\x0Ab.zip"},
      {"/tmp/caf\xC3\xA9\xC2\x85.zip", "/tmp/caf\xC3\xA9\\x85.zip"},
      {"/tmp/\xE2\x80\xA8.zip", "/tmp/\\u{2028}.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(EscapedAsLogged(c.given), c.logged);
    const std::string log =
        Log({"[Helper]InitInstance visited.", "[Helper]CommandLine. Parameter: 1. Content: update",
             "[Helper]CommandLine. Parameter: 2. Content: " + c.logged,
             "[Helper]CommandLine. Parameter: 3. Content: T", "[Helper]Relaunch was visited.",
             "[Helper]Install single EXE file. From " + c.logged + " To T."});
    // With the package gone, a matched run reads as replaced; a path that failed to match would
    // not give this outcome.
    EXPECT_EQ(ReadUpdate(log, c.given, "T", false).outcome, Outcome::kSingleReplaced);
  }
}

}  // namespace
}  // namespace vandrel::outcome
