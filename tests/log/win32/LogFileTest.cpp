#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace vandrel
