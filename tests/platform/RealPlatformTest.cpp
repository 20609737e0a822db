/*
 * Runs the log writer and the main application's mutex probe against the real platform bodies,
 * each test in its own temporary folder. The log tests install a platform through SetLogPlatform,
 * write, uninstall it and then look at what is on disk. The mutex test probes repeatedly within
 * one process.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes/FakeLog.h"
#include "log/Log.h"
#include "platform/RealPlatform.h"

namespace vandrel {
namespace {

// Binary mode keeps CR LF as written, so the sizes and offsets checked below hold on Windows too.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(RealLogFile, CreatesFoldersThenAppendsLinesAsUtf8) {
  testing::TempFolder temp;
  const auto app_data = temp.path() / "Roaming";
  auto platform = testing::MakeRealLogPlatform(app_data.wstring());
  SetLogPlatform(platform.get());
  WriteLog(LogLevel::Info, L"[Helper]first %d", 1);
  WriteLog(LogLevel::Error, L"[Helper]second %s", L"caf\u00e9 100%");
  // The logger was handed a raw pointer, so it is detached before `platform` is destroyed at the
  // end of the test.
  SetLogPlatform(nullptr);

  const std::string bytes = ReadFile(app_data / "Tolvence" / "Vandrel" / "Vandrel.log");
  // "- YYYY-MM-DD HH:MM:SS " then the rest.
  const std::string first = " INFO: [Helper]first 1\r\n";
  const std::string second = " ERROR: [Helper]second caf\xc3\xa9 100%\r\n";
  // Each line is "- " (2), a stamp (19) and the rest. This is an ASSERT because substr throws when
  // its start lies past the end of a shorter file.
  ASSERT_EQ(bytes.size(), 2 + 19 + first.size() + 2 + 19 + second.size()) << bytes;
  EXPECT_EQ(bytes.substr(0, 2), "- ");
  EXPECT_EQ(bytes.substr(21, first.size()), first);
  // Skips the first line whole, then the 21 characters before the second line's level.
  EXPECT_EQ(bytes.substr(21 + first.size() + 21), second);
  const std::string stamp = bytes.substr(2, 19);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // '9' stands for any digit; the other positions must match exactly.
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '9';
    if (expected == '9') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    } else {
      EXPECT_EQ(stamp[i], expected) << stamp;
    }
  }
}

TEST(RealLogFile, AFolderAtTheLogPathDropsTheLine) {
  testing::TempFolder temp;
  // A folder takes the log file's own name, so it cannot be opened for writing. WriteLog must
  // return all the same.
  std::filesystem::create_directories(temp.path() / "Tolvence" / "Vandrel" / "Vandrel.log");
  auto platform = testing::MakeRealLogPlatform(temp.wide());
  SetLogPlatform(platform.get());
  WriteLog(LogLevel::Info, L"lost");
  SetLogPlatform(nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "Tolvence" / "Vandrel" / "Vandrel.log"));
}

// Whether another process holds the mutex, and its release when a holder ends, is shown by
// the integration tests with two processes.
TEST(RealMutex, FirstProbeCreatesItAndTheProcessKeepsIt) {
  testing::TempFolder temp;
  {
    auto platform = testing::MakeRealWaitPlatform(temp.wide());
    EXPECT_EQ(platform->ProbeMainApplicationMutex(), platform::MutexProbe::kCreated);
    EXPECT_EQ(platform->ProbeMainApplicationMutex(), platform::MutexProbe::kAlreadyExisted);
  }
  // The first platform object is gone by now, yet the mutex must still exist: it belongs to the
  // process, not to the object that created it.
  auto later = testing::MakeRealWaitPlatform(temp.wide());
  EXPECT_EQ(later->ProbeMainApplicationMutex(), platform::MutexProbe::kAlreadyExisted);
}

}  // namespace
}  // namespace vandrel
