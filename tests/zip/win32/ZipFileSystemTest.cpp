#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "files/HeldFileBudget.h"
#include "files/OwnNames.h"
#include "files/WriteOrder.h"
#include "platform/RealPlatform.h"
#include "platform/ZipFileSystem.h"
#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Windows.h"
#include "zip/ZipBuilder.h"
#include "zip/ZipNames.h"
#include "zip/ZipReader.h"
#include "zip/ZipTestSupport.h"

namespace vandrel::testing {
namespace {

using win32::ScopedFileHandle;
using win32::ScopedKernelHandle;

ScopedFileHandle OpenWith(const std::filesystem::path& path, DWORD access) {
  return ScopedFileHandle(::CreateFileW(path.wstring().c_str(), access,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
}

void SetAttributes(const std::filesystem::path& path, DWORD attributes) {
  ASSERT_TRUE(::SetFileAttributesW(path.wstring().c_str(), attributes));
}

// The names in a folder, read through its extended-length form: the C++ library's directory
// iterator gives up on a path past MAX_PATH.
std::set<std::wstring> Names(const std::filesystem::path& folder) {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW found;
  win32::ScopedFindHandle search(
      ::FindFirstFileW((L"\\\\?\\" + folder.wstring() + L"\\*").c_str(), &found));
  if (!search) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.insert(name);
  } while (::FindNextFileW(search.get(), &found));
  return names;
}

// The temporary files (".<name>.<unique>.tmp") anywhere below the folder.
std::vector<std::wstring> TemporaryFiles(const std::filesystem::path& folder) {
  std::vector<std::wstring> found;
  for (const std::wstring& name : Names(folder)) {
    if (name.starts_with(L".") && name.ends_with(L".tmp")) found.push_back(name);
    const auto below = TemporaryFiles(folder / name);
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

// Extracts every entry of the archive, written to the test's folder as p.zip, into `folder`
// (see ExtractEach).
std::string ExtractInto(const TempFolder& temp, const std::string& archive,
                        const std::wstring& folder) {
  WriteFileBytes(temp.path() / "p.zip", archive);
  auto reader = CreateZipReader();
  reader->Open((temp.path() / "p.zip").wstring());
  return ExtractEach(*reader, folder);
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

// The bytes go to a temporary file beside the final name, which others may read but not write
// while it is written; only its move puts it at the final name. An output dropped unfinished leaves
// nothing behind.
TEST(ZipWindows, AnOutputFileIsWrittenBesideItsNameSharedForReadingOnly) {
  TempFolder temp;
  const auto path = temp.path() / "out.txt";
  auto files = platform::MakeZipFileSystem();
  auto output = files->CreateOutputFile(path.wstring(), {});
  output->Write("abc", 3);
  const std::vector<std::wstring> temporary = TemporaryFiles(temp.path());
  ASSERT_EQ(temporary.size(), 1u);
  EXPECT_TRUE(temporary[0].starts_with(L".out.txt."));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(OpenWith(temp.path() / temporary[0], GENERIC_READ));
  EXPECT_FALSE(OpenWith(temp.path() / temporary[0], GENERIC_WRITE));
  EXPECT_TRUE(files::FinishFile(*output, files::Durability::kWriteOut));
  EXPECT_EQ(ReadFileBytes(path), "abc");
  EXPECT_TRUE(OpenWith(path, GENERIC_WRITE));
  EXPECT_TRUE(TemporaryFiles(temp.path()).empty());

  files->CreateOutputFile((temp.path() / "dropped.txt").wstring(), {})->Write("abc", 3);
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "dropped.txt"));
  EXPECT_TRUE(TemporaryFiles(temp.path()).empty());
}

const std::string kText = [] {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the new version\n";
  return text;
}();

// An entry that fails halfway leaves the file already at its name byte for byte as it was.
TEST(ZipWindows, AFailedEntryLeavesTheFileThatWasThere) {
  struct Case {
    const char* what;
    std::function<void(ZipEntrySpec&)> damage;
    const char* outcome;
  };
  const Case cases[] = {
      {"a CRC that does not match", [](ZipEntrySpec& e) { e.crc = 1234; }, "!11"},
      {"corrupt deflated data", [](ZipEntrySpec& e) { e.payload = "\xff\xff\xff\xff"; }, "!6"},
      {"deflated data cut short", [](ZipEntrySpec& e) { e.payload = Deflate(kText).substr(0, 40); },
       "!8"},
      {"a deflated stream that ends before the declared size",
       [](ZipEntrySpec& e) { e.uncompressed_size = kText.size() + 1; }, "0"},
      {"stored data shorter than declared",
       [](ZipEntrySpec& e) {
         e.method = 0;
         e.uncompressed_size = kText.size() + 1;
       },
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    WriteFileBytes(temp.path() / "a.txt", "the good old bytes");
    ZipEntrySpec entry{.name = "a.txt", .data = kText};
    c.damage(entry);
    EXPECT_EQ(ExtractInto(temp, BuildZip({.entries = {entry}}), temp.wide()), c.outcome);
    EXPECT_EQ(ReadFileBytes(temp.path() / "a.txt"), "the good old bytes");
    EXPECT_TRUE(TemporaryFiles(temp.path()).empty());
  }
}

// A whole entry replaces what was at its name, a hidden or system file too (which a file
// created over it with CREATE_ALWAYS and plain attributes could not).
TEST(ZipWindows, AWholeEntryReplacesTheFileThatWasThere) {
  for (const DWORD attributes :
       {DWORD{FILE_ATTRIBUTE_NORMAL}, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}) {
    SCOPED_TRACE(attributes);
    TempFolder temp;
    WriteFileBytes(temp.path() / "a.txt", "old");
    SetAttributes(temp.path() / "a.txt", attributes);
    EXPECT_EQ(
        ExtractInto(temp, BuildZip({.entries = {{.name = "a.txt", .data = kText}}}), temp.wide()),
        "1");
    EXPECT_EQ(ReadFileBytes(temp.path() / "a.txt"), kText);
    EXPECT_TRUE(TemporaryFiles(temp.path()).empty());
  }
}

// The times and attributes set on the temporary file come along with the move.
TEST(ZipWindows, AttributesAndTimes) {
  TempFolder temp;
  WriteFileBytes(temp.path() / "hidden.txt", "old");
  ZipEntrySpec hidden{.name = "hidden.txt", .data = "h", .method = 0};
  hidden.external = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
  hidden.dos_date = (2021 - 1980) << 9 | 7 << 5 | 14;  // 2021-07-14
  hidden.dos_time = 9 << 11 | 41 << 5 | 58 / 2;        // 09:41:58
  ZipEntrySpec plain{.name = "plain.txt", .data = "p", .method = 0};
  plain.external = 0;
  ZipEntrySpec folder{.name = "hidden folder/", .method = 0};
  folder.external = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN;
  EXPECT_EQ(ExtractInto(temp, BuildZip({.entries = {hidden, plain, folder}}), temp.wide()),
            "1 1 1");

  const auto attributes = [&](const char* name) {
    return ::GetFileAttributesW((temp.path() / name).wstring().c_str());
  };
  EXPECT_EQ(ReadFileBytes(temp.path() / "hidden.txt"), "h");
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
  file.reset();
  SetAttributes(temp.path() / "hidden.txt", FILE_ATTRIBUTE_NORMAL);
}

std::filesystem::path ThisProgram() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Time passes only in Sleep, which calls `on_sleep` with the number of the pause (from 1): the
// tests wait for nothing, and a holder lets go at a chosen pause.
class FakeClock : public files::WaitClock {
 public:
  std::chrono::milliseconds Now() override { return now_; }
  void Sleep(std::chrono::milliseconds duration) override {
    now_ += duration;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  int sleeps = 0;
  std::function<void(int)> on_sleep;

 private:
  std::chrono::milliseconds now_{0};
};

// Extracts one entry named `name` holding "new" into the folder over the reader that waits
// within `budget` (see ExtractEach).
std::string ExtractNew(const TempFolder& temp, const std::string& name,
                       files::HeldFileBudget& budget, std::uint32_t attributes = 0) {
  ZipEntrySpec entry{.name = name, .data = "new"};
  entry.external = attributes;
  WriteFileBytes(temp.path() / "p.zip", BuildZip({.entries = {entry}}));
  auto reader = CreateZipReader(budget);
  reader->Open((temp.path() / "p.zip").wstring());
  return ExtractEach(*reader, temp.wide());
}

// The files that an old file moved aside leaves: ".<name>.<16 hex digits>.old".
std::vector<std::wstring> AsideFiles(const std::filesystem::path& folder) {
  std::vector<std::wstring> found;
  for (const std::wstring& name : Names(folder)) {
    if (name.starts_with(L".") && name.ends_with(L".old")) found.push_back(name);
  }
  return found;
}

// A program's image, mapped as the system's loader maps a running program or a loaded DLL: the
// file itself is not kept open.
class MappedImage {
 public:
  explicit MappedImage(const std::filesystem::path& path) {
    ScopedFileHandle file(::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_EXECUTE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    ScopedKernelHandle section(
        ::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr));
    view_ = section ? ::MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, 0) : nullptr;
  }
  ~MappedImage() { Unmap(); }
  explicit operator bool() const { return view_ != nullptr; }
  void Unmap() {
    if (view_) ::UnmapViewOfFile(view_);
    view_ = nullptr;
  }

 private:
  void* view_ = nullptr;
};

// What can never be replaced stops the extraction at once, with an exception of another kind
// than CZipException, keeps what was there and leaves no temporary file, although the entry's
// read-only attribute was already on it: a read-only file and a folder are no holders that let
// go.
TEST(ZipWindows, WhatCannotBeReplacedFailsAtOnce) {
  TempFolder temp;
  WriteFileBytes(temp.path() / "read-only.txt", "old");
  SetAttributes(temp.path() / "read-only.txt", FILE_ATTRIBUTE_READONLY);
  std::filesystem::create_directory(temp.path() / "folder");
  FakeClock clock;
  files::HeldFileBudget budget(clock);
  for (const char* name : {"read-only.txt", "folder"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ExtractNew(temp, name, budget, FILE_ATTRIBUTE_READONLY), "!system");
    EXPECT_TRUE(TemporaryFiles(temp.path()).empty());
  }
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "folder"));
  SetAttributes(temp.path() / "read-only.txt", FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFileBytes(temp.path() / "read-only.txt"), "old");
}

// A running program or loaded DLL can be renamed but not replaced or deleted: it is moved
// aside at once, the new file takes its name, and the old one stays beside it while it is
// mapped. The next extraction into the folder, once it is no longer in use, removes it.
TEST(ZipWindows, AnImageInUseIsMovedAsideAndSweptOnceLetGo) {
  TempFolder temp;
  const auto program = temp.path() / "program.exe";
  std::filesystem::copy_file(ThisProgram(), program);
  const std::string program_bytes = ReadFileBytes(program);
  MappedImage image(program);
  ASSERT_TRUE(image);
  FakeClock clock;
  files::HeldFileBudget budget(clock);

  EXPECT_EQ(ExtractNew(temp, "program.exe", budget), "1");
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_EQ(ReadFileBytes(program), "new");
  const std::vector<std::wstring> aside = AsideFiles(temp.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(files::IsLeftoverOf(aside[0], L"program.exe"));
  EXPECT_EQ(ReadFileBytes(temp.path() / aside[0]), program_bytes);
  EXPECT_TRUE(TemporaryFiles(temp.path()).empty());

  // Still mapped: the sweep leaves it.
  EXPECT_EQ(ExtractNew(temp, "program.exe", budget), "1");
  EXPECT_EQ(AsideFiles(temp.path()), aside);
  image.Unmap();
  EXPECT_EQ(ExtractNew(temp, "program.exe", budget), "1");
  EXPECT_TRUE(AsideFiles(temp.path()).empty());
  EXPECT_EQ(clock.sleeps, 0);
}

// A file that someone holds open is waited out, pause by pause, until it is let go: whether the
// holder shares it for deletion or not, the entry lands whole once it can.
TEST(ZipWindows, AHeldFileIsWaitedOutUntilLetGo) {
  struct Case {
    const char* what;
    DWORD share;
    int pauses;  // until the entry lands
  };
  const Case cases[] = {
      {"shared for reading", FILE_SHARE_READ, 3},
      {"shared for reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE, 3},
      // Renamed aside at once, and deleted once its holder lets go.
      {"shared for deletion too", FILE_SHARE_READ | FILE_SHARE_DELETE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const auto held = temp.path() / "held.txt";
    WriteFileBytes(held, "old");
    ScopedFileHandle holder(::CreateFileW(held.wstring().c_str(), GENERIC_READ, c.share, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    FakeClock clock;
    clock.on_sleep = [&](int pause) {
      if (pause == c.pauses) holder.reset();
    };
    files::HeldFileBudget budget(clock);
    EXPECT_EQ(ExtractNew(temp, "held.txt", budget), "1");
    EXPECT_EQ(clock.sleeps, c.pauses);
    holder.reset();
    EXPECT_EQ(ReadFileBytes(held), "new");
    EXPECT_EQ(Names(temp.path()), (std::set<std::wstring>{L"held.txt", L"p.zip"}));
  }
}

// A file held for good costs the whole allowance, then the extraction stops as with any file
// that cannot be replaced: the old file byte for byte, no temporary file. The allowance is the
// update's: the next held file fails without waiting.
TEST(ZipWindows, AFileHeldForGoodFailsOnceTheAllowanceIsSpent) {
  TempFolder temp;
  const auto held = temp.path() / "held.txt";
  WriteFileBytes(held, "old");
  WriteFileBytes(temp.path() / "other.txt", "old");
  ScopedFileHandle holder(::CreateFileW(held.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  ScopedFileHandle other(::CreateFileW((temp.path() / "other.txt").wstring().c_str(), GENERIC_READ,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder && other);
  FakeClock clock;
  files::HeldFileBudget budget(clock);

  EXPECT_EQ(ExtractNew(temp, "held.txt", budget), "!system");
  EXPECT_EQ(budget.spent(), files::HeldFileBudget::kAllowance);
  EXPECT_EQ(clock.sleeps, files::HeldFileBudget::kAllowance / files::HeldFileBudget::kInterval);
  EXPECT_EQ(ExtractNew(temp, "other.txt", budget), "!system");
  EXPECT_EQ(clock.sleeps, files::HeldFileBudget::kAllowance / files::HeldFileBudget::kInterval);
  holder.reset();
  other.reset();
  EXPECT_EQ(ReadFileBytes(held), "old");
  EXPECT_EQ(ReadFileBytes(temp.path() / "other.txt"), "old");
  EXPECT_EQ(Names(temp.path()), (std::set<std::wstring>{L"held.txt", L"other.txt", L"p.zip"}));
}

// A killed helper may leave a temporary file that it had already made read-only: it goes too.
TEST(ZipWindows, AReadOnlyLeftoverIsSwept) {
  TempFolder temp;
  const auto leftover = temp.path() / ".a.txt.0123456789abcdef.tmp";
  WriteFileBytes(leftover, "left behind");
  SetAttributes(leftover, FILE_ATTRIBUTE_READONLY);
  files::HeldFileBudget budget;
  EXPECT_EQ(ExtractNew(temp, "a.txt", budget), "1");
  EXPECT_EQ(Names(temp.path()), (std::set<std::wstring>{L"a.txt", L"p.zip"}));
}

// The paths of an install tree past MAX_PATH land, files replaced there too, and the name rules
// still hold there: Windows's own clean-up is off for such paths, so "..", devices, streams and
// trailing dots are only what the reader makes of them.
TEST(ZipWindows, PathsPastMaxPath) {
  TempFolder temp;
  std::string deep;
  auto deep_folder = temp.path();
  for (char part = 'a'; part < 'i'; ++part) {
    deep += std::string(40, part) + "/";
    deep_folder /= std::string(40, part);
  }
  const auto file = deep_folder / "file.txt";
  ASSERT_GT(file.wstring().size(), 300u);
  std::filesystem::create_directories(deep_folder);
  WriteFileBytes(file, "old");

  const std::string climb = deep + "../../../../../../../../../escaped.txt";
  EXPECT_EQ(ExtractInto(temp,
                        BuildZip({.entries = {{.name = deep + "file.txt", .data = "replaced"},
                                              {.name = deep + "more/inner.txt", .data = "inner"},
                                              {.name = deep + "dots. ./t.txt", .data = "t"},
                                              {.name = deep + "CON.txt", .data = "x"},
                                              {.name = deep + "a:b", .data = "x"},
                                              {.name = climb, .data = "x"}}}),
                        temp.wide()),
            "1 1 1 0 0 0");
  EXPECT_EQ(ReadFileBytes(file), "replaced");
  EXPECT_EQ(ReadFileBytes(deep_folder / "more" / "inner.txt"), "inner");
  EXPECT_EQ(ReadFileBytes(deep_folder / "dots" / "t.txt"), "t");
  EXPECT_EQ(Names(deep_folder), (std::set<std::wstring>{L"dots", L"file.txt", L"more"}));
  EXPECT_EQ(Names(temp.path()),
            (std::set<std::wstring>{L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", L"p.zip"}));
  EXPECT_FALSE(std::filesystem::exists(temp.path().parent_path() / "escaped.txt"));
  EXPECT_TRUE(TemporaryFiles(temp.path()).empty());
}

// The target folder is made absolute and cleaned up as Windows would before it takes the
// extended-length form, which would keep "..", "/" and trailing dots and spaces as they are.
TEST(ZipWindows, TheTargetFolderIsCleanedUpAsWindowsWould) {
  TempFolder temp;
  const std::string archive = BuildZip({.entries = {{.name = "a.txt", .data = "alpha"}}});
  EXPECT_EQ(ExtractInto(temp, archive, temp.wide() + L"/x/../out. "), "1");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  EXPECT_EQ(ExtractInto(temp, archive, L"y\\..\\relative."), "1");
  std::filesystem::current_path(previous);

  EXPECT_EQ(ReadFileBytes(temp.path() / "out" / "a.txt"), "alpha");
  EXPECT_EQ(ReadFileBytes(temp.path() / "relative" / "a.txt"), "alpha");
  EXPECT_EQ(Names(temp.path()), (std::set<std::wstring>{L"out", L"p.zip", L"relative"}));
}

}  // namespace
}  // namespace vandrel::testing
