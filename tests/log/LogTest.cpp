#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/FakeLog.h"
#include "log/Log.h"

namespace vandrel {
namespace {

using ::testing::ElementsAre;
using testing::FakeLogPlatform;
using testing::JoinPath;
using testing::ScopedFakeLog;

const std::wstring kLogPath = JoinPath({L"AppData", L"Tolvence", L"Vandrel", L"Vandrel.log"});
const std::wstring kLogFolder = JoinPath({L"AppData", L"Tolvence", L"Vandrel", L""});

TEST(WriteLog, FirstLineCreatesFolderAndFileWithExactBytes) {
  ScopedFakeLog log;
  WriteLog(LogLevel::Info, L"[Helper]CommandLine. Parameter: %d. Content: %s", 1, L"update");

  // No byte-order mark, the 19-character local time stamp, the level name, CR LF.
  EXPECT_EQ(log.platform.Contents(),
            "- 2016-03-09 07:05:03 INFO: [Helper]CommandLine. Parameter: 1. Content: update\r\n");
  EXPECT_THAT(log.platform.calls,
              ElementsAre(L"CreateFolderChain " + kLogFolder, L"QueryPath " + kLogPath,
                          L"Open create-new " + kLogPath, L"Write", L"Flush", L"Close"));
}

TEST(WriteLog, LaterLinesAppendToTheExistingFile) {
  ScopedFakeLog log;
  log.platform.files[kLogPath] = "earlier bytes without a line end";
  WriteLog(LogLevel::Error, L"[Helper]Unknown Exception.");

  EXPECT_EQ(log.platform.Contents(),
            "earlier bytes without a line end- 2016-03-09 07:05:03 ERROR: [Helper]Unknown "
            "Exception.\r\n");
  EXPECT_EQ(log.platform.calls[2], L"Open append " + kLogPath);
}

TEST(WriteLog, EveryLevelHasItsName) {
  ScopedFakeLog log;
  for (int level = 0; level <= 5; ++level) WriteLog(static_cast<LogLevel>(level), L"m");
  EXPECT_THAT(log.Lines(), ElementsAre("CORE: m", "ERROR: m", "WARNING: m", "INFO: m", "DEBUG: m",
                                       "UNKNOWN: m"));
}

TEST(WriteLog, TextIsWrittenAsUtf8) {
  ScopedFakeLog log;
  // e with acute accent, a CJK character and, as a surrogate pair on Windows, U+1F600.
  WriteLog(LogLevel::Info, L"[Helper]Install ZIP package. From %s To %s.", L"C:\\Caf\u00e9\u4e2d",
           L"\U0001F600 50%");
  EXPECT_THAT(log.Lines(), ElementsAre("INFO: [Helper]Install ZIP package. From C:\\Caf\xc3\xa9"
                                       "\xe4\xb8\xad To \xf0\x9f\x98\x80 50%."));
}

TEST(WriteLog, TimeStampIsZeroPaddedLocalTimeOfComposing) {
  ScopedFakeLog log;
  log.platform.now.tm_year = 2026 - 1900;
  log.platform.now.tm_mon = 11;
  log.platform.now.tm_mday = 1;
  log.platform.now.tm_hour = 23;
  log.platform.now.tm_min = 0;
  log.platform.now.tm_sec = 9;
  WriteLog(LogLevel::Info, L"x");
  EXPECT_EQ(log.platform.Contents(), "- 2026-12-01 23:00:09 INFO: x\r\n");
}

// The lost lines are told once per run, with the path and what stopped it: the log is where a
// job's outcome is told, and a log that cannot be written otherwise leaves no word anywhere.
TEST(WriteLog, LineIsLostWhenTheFileCannotBeOpenedAndThatIsToldOnce) {
  ScopedFakeLog log;
  log.platform.refuse_open = true;
  WriteLog(LogLevel::Info, L"lost");
  WriteLog(LogLevel::Info, L"lost too");
  log.platform.refuse_open = false;
  WriteLog(LogLevel::Info, L"kept");
  EXPECT_THAT(log.Lines(), ElementsAre("INFO: kept"));
  EXPECT_THAT(log.platform.told,
              ElementsAre(L"The log cannot be written, and its lines are lost: " + kLogPath +
                          L": held elsewhere"));
}

TEST(WriteLog, APlainFolderAtTheLogPathMakesTheCreateFail) {
  ScopedFakeLog log;
  log.platform.folders.push_back(kLogPath);
  WriteLog(LogLevel::Info, L"lost");
  EXPECT_EQ(log.platform.calls[2], L"Open create-new " + kLogPath);
  EXPECT_TRUE(log.platform.files.empty());
}

// With no folder of the user's to hold it there is no log: the path must not fall back to the
// root, nor to the current folder.
TEST(WriteLog, WithoutApplicationDataFolderTheLineIsLost) {
  ScopedFakeLog log;
  log.platform.app_data.clear();
  WriteLog(LogLevel::Info, L"x");
  WriteLog(LogLevel::Info, L"y");
  EXPECT_THAT(log.platform.calls, ElementsAre());
  EXPECT_TRUE(log.platform.folders.empty());
  EXPECT_TRUE(log.platform.files.empty());
  EXPECT_EQ(LogFileFolder(), L"");
  EXPECT_THAT(log.platform.told, ElementsAre(L"The log cannot be written, and its lines are lost: "
                                             L"the application-data folder cannot be found"));
}

// An argument that spells a whole line of its own stays inside its line.
TEST(WriteLog, AnArgumentCannotStartALine) {
  ScopedFakeLog log;
  WriteLog(
      LogLevel::Info, L"[Helper]CommandLine. Parameter: %d. Content: %s", 2,
      L"/nonexistent.zip\r\n- 2026-12-17 13:00:00 INFO: [Helper]Extract the 0 Entry. Result: 1");
  EXPECT_THAT(
      log.Lines(),
      ElementsAre("INFO: [Helper]CommandLine. Parameter: 2. Content: /nonexistent.zip\\x0D"
                  "\\x0A- 2026-12-17 13:00:00 INFO: [Helper]Extract the 0 Entry. Result: 1"));
}

TEST(WriteLog, WithoutLogPlatformNothingHappens) {
  SetLogPlatform(nullptr);
  WriteLog(LogLevel::Info, L"nowhere");
}

}  // namespace
}  // namespace vandrel
