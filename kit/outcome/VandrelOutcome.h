// The outcome of one run of the Vandrel helper's update, read from the product's log.
//
// For the main application: after it has started the helper with `update PACKAGE TARGET` and the
// helper has ended (the lock is free again), hand this the log's bytes and the two arguments as
// they were given. One header and one source file, C++17, nothing but the standard library;
// it reads the same log on Windows and Linux (UTF-8, CR LF line ends).
//
//   std::string log = ...;  // the whole of Vandrel.log
//   vandrel::outcome::RunOutcome run =
//       vandrel::outcome::ReadUpdate(log, package, target, /*package_present=*/Exists(package));
//   if (run.outcome == vandrel::outcome::Outcome::kInstalledWhole) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vandrel::outcome {

enum class Outcome {
  // A ZIP package: every entry 0 to N - 1 logged "Result: 1", no error.
  kInstalledWhole,
  // A ZIP package: every entry logged, no error, but some passed over ("Result: 0"; see
  // RunOutcome::passed_over): a name outside TARGET, an encrypted entry, a link.
  kInstalledPassedOver,
  // A ZIP package: entries 0 to stopped_at - 1 are new, the rest old; `failure` says why.
  kStopped,
  // A ZIP package: no file was changed (the package was missing or damaged at entry 0, did not
  // fit, or the first entry failed); `failure` says why.
  kUntouched,
  // The main application still ran after the helper's pause: nothing was done.
  kRefused,
  // The helper did not take the command line for an update: nothing was done.
  kNotUnderstood,
  // A single program: PACKAGE is gone, so TARGET is the new program (it was started).
  kSingleReplaced,
  // A single program: PACKAGE is still there, so TARGET is unchanged (it was started).
  kSingleKept,
  // The run's lines stop before its outcome: the helper still runs, or it was killed.
  kRunningOrKilled,
  // The log cannot tell: no run with these arguments, lines that another run may have written
  // in between (runs that overlapped), or lines this reader does not know. Nothing is guessed.
  kUnknown,
};

enum class Failure {
  kNone,
  // "CZipException. Code: C": the package is damaged (6 bad data, 8 data cut short, 10 damaged
  // archive, 11 CRC mismatch, 18 not a ZIP package...); RunOutcome::cause holds C.
  kDamaged,
  // "Unknown Exception.": anything else (PACKAGE missing or unreadable, no room, a file held
  // for good, a name the file system refuses, TARGET not writable).
  kOther,
};

struct RunOutcome {
  Outcome outcome = Outcome::kUnknown;
  Failure failure = Failure::kNone;
  int cause = 0;                 // the cause code, for Failure::kDamaged
  int entries = -1;              // N of "Open ZIP package. Found N Entries."; -1 when not opened
  int stopped_at = -1;           // kStopped (and kUntouched after the open): the entry that failed
  std::vector<int> passed_over;  // the entries logged "Result: 0"
  bool batch_ran = false;        // "Execute PostScript.bat."
  bool repair_tool_started = false;  // "Open RepairTool.exe."
  std::string why;                   // for kUnknown: what could not be told, in a sentence
};

// The outcome of the last run of `update package target` in `log`. `package` and `target` are
// the arguments exactly as they were passed (UTF-8); `package_present` tells whether PACKAGE
// exists now, which alone tells a single program's outcome.
RunOutcome ReadUpdate(std::string_view log, std::string_view package, std::string_view target,
                      bool package_present);

// A name for an outcome, for messages and tests: "installed whole", "stopped", ...
const char* Name(Outcome outcome);

// The text as the helper writes an argument into its log: control characters as \xNN, the line
// and paragraph separators as \u{2028} and \u{2029}, a backslash that would read as an escape
// as \x5C; everything else as it is.
std::string EscapedAsLogged(std::string_view text);

}  // namespace vandrel::outcome
