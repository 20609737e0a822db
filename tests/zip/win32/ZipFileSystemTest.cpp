#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/RealPlatform.h"
#include "platform/ZipFileSystem.h"
#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Windows.h"
#include "zip/ZipBuilder.h"
#include "zip/ZipReader.h"
#include "zip/ZipTestSupport.h"

namespace vandrel::testing {
namespace {

using win32::ScopedFileHandle;

ScopedFileHandle OpenWith(const std::filesystem::path& path, DWORD access) {
  return ScopedFileHandle(::CreateFileW(path.wstring().c_str(), access,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
}

// While the package is open, others may read it but not write it.
TEST(ZipWindows, ThePackageIsSharedForReadingOnly) {
  TempFolder temp;
  const auto package = temp.path() / "p.zip";
  WriteFileBytes(package, BuildZip({.entries = {{.name = "a.txt", .data = "a"}}}));
  auto reader = CreateZipReader();
  reader->Open(package.wstring());
  EXPECT_TRUE(OpenWith(package, GENERIC_READ));
  EXPECT_FALSE(OpenWith(package, GENERIC_WRITE));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  reader->Close();
  EXPECT_TRUE(OpenWith(package, GENERIC_WRITE));
}

// While a file is written, others may read it but not write it.
TEST(ZipWindows, AnOutputFileIsSharedForReadingOnly) {
  TempFolder temp;
  const auto path = temp.path() / "out.txt";
  auto output = platform::MakeZipFileSystem()->CreateOutputFile(path.wstring());
  output->Write("abc", 3);
  EXPECT_TRUE(OpenWith(path, GENERIC_READ));
  EXPECT_FALSE(OpenWith(path, GENERIC_WRITE));
  EXPECT_TRUE(output->Finish({}));
  EXPECT_TRUE(OpenWith(path, GENERIC_WRITE));
}

TEST(ZipWindows, AttributesAndTimes) {
  TempFolder temp;
  ZipEntrySpec hidden{.name = "hidden.txt", .data = "h", .method = 0};
  hidden.external = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
  hidden.dos_date = (2021 - 1980) << 9 | 7 << 5 | 14;  // 2021-07-14
  hidden.dos_time = 9 << 11 | 41 << 5 | 58 / 2;        // 09:41:58
  ZipEntrySpec plain{.name = "plain.txt", .data = "p", .method = 0};
  plain.external = 0;
  ZipEntrySpec folder{.name = "hidden folder/", .method = 0};
  folder.external = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN;
  WriteFileBytes(temp.path() / "p.zip", BuildZip({.entries = {hidden, plain, folder}}));
  auto reader = CreateZipReader();
  reader->Open((temp.path() / "p.zip").wstring());
  for (int i = 0; i < reader->EntryCount(); ++i) EXPECT_TRUE(reader->ExtractEntry(i, temp.wide()));
  reader->Close();

  const auto attributes = [&](const char* name) {
    return ::GetFileAttributesW((temp.path() / name).wstring().c_str());
  };
  EXPECT_EQ(
      attributes("hidden.txt") & 0x27,
      static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(attributes("plain.txt") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), 0u);
  EXPECT_EQ(attributes("hidden folder") & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN),
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN));

  ScopedFileHandle file = OpenWith(temp.path() / "hidden.txt", GENERIC_READ);
  ASSERT_TRUE(file);
  FILETIME created, accessed, written;
  ASSERT_TRUE(::GetFileTime(file.get(), &created, &accessed, &written));
  SYSTEMTIME utc, local;
  ASSERT_TRUE(::FileTimeToSystemTime(&written, &utc));
  ASSERT_TRUE(::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  EXPECT_EQ(local.wYear, 2021);
  EXPECT_EQ(local.wMonth, 7);
  EXPECT_EQ(local.wDay, 14);
  EXPECT_EQ(local.wHour, 9);
  EXPECT_EQ(local.wMinute, 41);
  EXPECT_EQ(local.wSecond, 58);
  // Creation time is now; Wine keeps none of its own and shows the last-write time there.
  EXPECT_GT(::CompareFileTime(&accessed, &written), 0);
}

// A read-only file at an entry's place cannot be replaced: the extraction stops with an
// exception of another kind than CZipException.
TEST(ZipWindows, AReadOnlyFileCannotBeReplaced) {
  TempFolder temp;
  WriteFileBytes(temp.path() / "a.txt", "old");
  ::SetFileAttributesW((temp.path() / "a.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY);
  if (OpenWith(temp.path() / "a.txt", GENERIC_WRITE)) {
    GTEST_SKIP() << "read-only files can be written here (Wine run by root)";
  }
  WriteFileBytes(temp.path() / "p.zip", BuildZip({.entries = {{.name = "a.txt", .data = "new"}}}));
  auto reader = CreateZipReader();
  reader->Open((temp.path() / "p.zip").wstring());
  EXPECT_THROW(reader->ExtractEntry(0, temp.wide()), std::system_error);
  ::SetFileAttributesW((temp.path() / "a.txt").wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFileBytes(temp.path() / "a.txt"), "old");
}

}  // namespace
}  // namespace vandrel::testing
