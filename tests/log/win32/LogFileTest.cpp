#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/RealPlatform.h"
#include "platform/win32/Win32.h"
#include "platform/win32/Windows.h"

namespace vandrel {
namespace {

// The real log body, with the opened file standing in for a reparse point: a link or junction
// at the log's name, opened itself (Wine makes none; see OpenedFileAttributes).
class ReparsePointLog : public win32::LogPlatform {
 protected:
  unsigned long OpenedFileAttributes(void* file) override {
    const unsigned long attributes = win32::LogPlatform::OpenedFileAttributes(file);
    return attributes == INVALID_FILE_ATTRIBUTES ? attributes
                                                 : attributes | FILE_ATTRIBUTE_REPARSE_POINT;
  }
};

TEST(RealLogFileWindows, AReparsePointAtTheLogsNameIsNoLog) {
  testing::TempFolder temp;
  const std::filesystem::path file = temp.path() / "Vandrel.log";
  std::ofstream(file, std::ios::binary) << "the user's notes\r\n";
  const std::wstring path = file.wstring();
  std::wstring why;
  ReparsePointLog link;
  EXPECT_EQ(link.Open(path, platform::LogOpenForm::kAppendExisting, why), nullptr);
  EXPECT_EQ(why, L"it is a reparse point (a link)");
  // The same file with no reparse point is a log.
  win32::LogPlatform plain;
  EXPECT_NE(plain.Open(path, platform::LogOpenForm::kAppendExisting, why), nullptr) << why;
}

// The real log body, with a line that comes up short (Wine tears one only on a full disk): its
// first 20 bytes land. Another writer's line may be appended in the gap before the log is opened
// again to mend it.
class TornLineLog : public win32::LogPlatform {
 public:
  std::string in_the_gap;

  bool WriteAtEnd(void* file, std::string_view bytes) override {
    win32::LogPlatform::WriteAtEnd(file, bytes.substr(0, 20));
    return false;
  }
  void* OpenToMend(const std::wstring& path) override {
    std::ofstream(std::filesystem::path(path), std::ios::binary | std::ios::app) << in_the_gap;
    return win32::LogPlatform::OpenToMend(path);
  }
};

std::string ContentsOf(const std::filesystem::path& file) {
  std::ostringstream contents;
  contents << std::ifstream(file, std::ios::binary).rdbuf();
  return contents.str();
}

// A torn line never glues onto the next: the file is cut back to where the line began, or, where
// another writer's line came after the piece meanwhile, the piece becomes a blank line.
TEST(RealLogFileWindows, ALineThatComesUpShortIsMended) {
  const std::string earlier = "- 2026-12-17 13:00:00 INFO: [Helper]earlier\r\n";
  const std::string other = "- 2026-12-17 14:49:41 INFO: [Main]other\r\n";
  const struct {
    const char* name;
    std::string in_the_gap;
    std::string mended;
  } cases[] = {
      {"nobody in the gap", "", earlier},
      {"another writer in the gap", other, earlier + std::string(18, ' ') + "\r\n" + other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder temp;
    const std::filesystem::path file = temp.path() / "Vandrel.log";
    std::ofstream(file, std::ios::binary) << earlier;
    TornLineLog log;
    log.in_the_gap = c.in_the_gap;
    std::wstring why;
    auto opened = log.Open(file.wstring(), platform::LogOpenForm::kAppendExisting, why);
    ASSERT_NE(opened, nullptr) << why;
    opened->Write("- 2026-12-17 14:49:41 INFO: [Helper]Unmount was visited.\r\n");
    opened->Flush();
    opened.reset();
    EXPECT_EQ(ContentsOf(file), c.mended);
  }
}

}  // namespace
}  // namespace vandrel
