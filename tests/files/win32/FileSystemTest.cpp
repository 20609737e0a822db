#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "files/FileSystem.h"
#include "files/HeldFileBudget.h"
#include "files/OwnNames.h"
#include "files/WriteOrder.h"
#include "files/WriteOutThread.h"
#include "platform/RealPlatform.h"
#include "platform/Unicode.h"
#include "platform/win32/FileFlush.h"
#include "platform/win32/FolderLinks.h"
#include "platform/win32/HeldFiles.h"
#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Win32.h"
#include "platform/win32/Windows.h"
#include "zip/Inflater.h"
#include "zip/ZipBuilder.h"
#include "zip/ZipNames.h"
#include "zip/ZipReader.h"
#include "zip/ZipReaderImpl.h"
#include "zip/ZipTestSupport.h"

namespace vandrel::testing {
namespace {

using win32::ScopedFileHandle;
using win32::ScopedKernelHandle;

// Opened as a reader that minds nobody else's access: sharing everything, also the right to
// delete or rename the file, which the helper holds on a file that it writes.
ScopedFileHandle OpenWith(const std::filesystem::path& path, DWORD access) {
  return ScopedFileHandle(::CreateFileW(path.wstring().c_str(), access,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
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

// Wine shows no reparse point (see FolderLinks.h): a stand-in calls each folder named "lib" a link,
// and the walk follows it as it would a junction on Windows, by what it leads to, here a folder
// inside the extraction folder, and makes the folders below it there.
TEST(FoldersWindows, ALinkInsideTheExtractionFolderIsFollowed) {
  TempFolder temp;
  std::filesystem::create_directories(temp.path() / "base/lib");
  auto files = win32::MakeFileSystemWithLinks([](HANDLE folder) {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetFinalPathNameByHandleW(folder, path, MAX_PATH, FILE_NAME_NORMALIZED);
    return length > 4 && length < MAX_PATH && std::wstring_view(path, length).ends_with(L"\\lib");
  });
  const files::OpenedFolder opened =
      files->OpenFolder((temp.path() / "base").wstring(), L"lib\\new\\deeper", true, false);
  EXPECT_EQ(opened.chain, files::FolderChain::kMade);
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "base/lib/new/deeper"));
}

// The folders from the extraction folder down to one that is open cannot be renamed, and so
// cannot be swapped for a link, until the files made in it let go of it.
TEST(FoldersWindows, AnOpenFolderCannotBeSwapped) {
  TempFolder temp;
  std::filesystem::create_directories(temp.path() / "base/lib/sub");
  auto files = files::MakeFileSystem();
  files::OpenedFolder opened =
      files->OpenFolder((temp.path() / "base").wstring(), L"lib\\sub", false, false);
  ASSERT_EQ(opened.chain, files::FolderChain::kExisting);
  const auto rename = [&](const char* from, const char* to) {
    return ::MoveFileExW((temp.path() / from).wstring().c_str(),
                         (temp.path() / to).wstring().c_str(), 0) != 0;
  };
  EXPECT_FALSE(rename("base/lib", "base/moved"));
  EXPECT_FALSE(rename("base/lib/sub", "base/lib/moved"));
  opened = {};
  files.reset();
  EXPECT_TRUE(rename("base/lib", "base/moved"));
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

// A named pipe opens at once (a client needs no reader to wait for, unlike a Unix FIFO), but
// reading or writing it can wait for ever: neither the package (a ZIP package, or a single
// program's copy) nor the log may be one. Each open gets a pipe instance of its own, so that it
// is the type check that refuses it, not a busy pipe.
TEST(ZipWindows, ANamedPipeIsNeitherThePackageNorTheLog) {
  const std::wstring name =
      L"\\\\.\\pipe\\vandrel-test-" + std::to_wstring(::GetCurrentProcessId());
  const auto make_instance = [&] {
    return ScopedFileHandle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                               PIPE_TYPE_BYTE | PIPE_NOWAIT,
                                               PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  };
  const ScopedFileHandle for_package = make_instance();
  const ScopedFileHandle for_copy = make_instance();
  const ScopedFileHandle for_log = make_instance();
  ASSERT_TRUE(for_package && for_copy && for_log);

  try {
    files::MakeFileSystem()->OpenPackage(name);
    ADD_FAILURE() << "a named pipe was opened as the package";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_BAD_FILE_TYPE) << e.what();
  }
  TempFolder temp;
  EXPECT_THROW(files::MakeFileSystem()->CopyToTemporary(name, (temp.path() / "t.exe").wstring()),
               std::system_error);
  win32::LogPlatform log;
  std::wstring why;
  EXPECT_EQ(log.Open(name, platform::LogOpenForm::kAppendExisting, why), nullptr);
  // The log's open reached its instance (it is no longer listening for a client): the refusal
  // was the type check's, not a busy pipe's.
  EXPECT_FALSE(::ConnectNamedPipe(for_log.get(), nullptr));
  EXPECT_NE(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
}

// The bytes go to a temporary file beside the final name, which others may read but not write
// while it is written; only its move puts it at the final name. An output dropped unfinished leaves
// nothing behind.
TEST(ZipWindows, AnOutputFileIsWrittenBesideItsNameSharedForReadingOnly) {
  TempFolder temp;
  const auto path = temp.path() / "out.txt";
  auto files = files::MakeFileSystem();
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

// The two ways a file takes its final name: a durable move is made once the file is closed, by
// name and written through; any other renames the file through the handle that wrote it. Each
// must wait out, move aside or refuse what holds the final name alike.
struct Move {
  const char* what;
  files::Durability durability;
};
constexpr Move kMoves[] = {
    {"closed, then moved by name", files::Durability::kFlushEachFile},
    {"renamed through its handle", files::Durability::kWriteOut},
};

// Extracts one entry named `name` holding "new" into the folder over the reader that waits
// within `budget` (see ExtractEach), its file moved the way `durability` makes it.
std::string ExtractNew(const TempFolder& temp, const std::string& name,
                       files::HeldFileBudget& budget, std::uint32_t attributes = 0,
                       files::Durability durability = files::Durability::kFlushEachFile) {
  ZipEntrySpec entry{.name = name, .data = "new"};
  entry.external = attributes;
  WriteFileBytes(temp.path() / "p.zip", BuildZip({.entries = {entry}}));
  auto reader =
      zip::MakeZipReader(files::MakeFileSystem(budget), zip::MakeDefaultInflater(), durability);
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

// A folder at a file's name can never be replaced: the extraction stops before its first file,
// with an exception of another kind than CZipException, keeps what was there and leaves no
// temporary file, without waiting, as a folder is no holder that lets go. A read-only old file is
// replaced, again and again: its attribute comes off for the move, and the new file has the
// entry's. Refused, it locked out every later update of a package with a read-only entry.
TEST(ZipWindows, AFolderFailsAtOnceAndAReadOnlyFileIsReplaced) {
  for (const Move& move : kMoves) {
    SCOPED_TRACE(move.what);
    TempFolder temp;
    WriteFileBytes(temp.path() / "read-only.txt", "old");
    SetAttributes(temp.path() / "read-only.txt", FILE_ATTRIBUTE_READONLY);
    std::filesystem::create_directory(temp.path() / "folder");
    FakeClock clock;
    files::HeldFileBudget budget(clock);
    EXPECT_EQ(ExtractNew(temp, "folder", budget, FILE_ATTRIBUTE_READONLY, move.durability),
              "!system");
    EXPECT_TRUE(TemporaryFiles(temp.path()).empty());
    EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "folder"));
    for (const int run : {1, 2}) {
      SCOPED_TRACE(run);
      EXPECT_EQ(ExtractNew(temp, "read-only.txt", budget, FILE_ATTRIBUTE_READONLY, move.durability),
                "1");
      EXPECT_TRUE(TemporaryFiles(temp.path()).empty());
      EXPECT_TRUE(::GetFileAttributesW((temp.path() / "read-only.txt").wstring().c_str()) &
                  FILE_ATTRIBUTE_READONLY);
    }
    EXPECT_EQ(clock.sleeps, 0);
    SetAttributes(temp.path() / "read-only.txt", FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(ReadFileBytes(temp.path() / "read-only.txt"), "new");
  }
}

// A running program or loaded DLL can be renamed but not replaced or deleted: it is moved
// aside at once, the new file takes its name, and the old one stays beside it while it is
// mapped. The next extraction into the folder, once it is no longer in use, removes it.
TEST(ZipWindows, AnImageInUseIsMovedAsideAndSweptOnceLetGo) {
  for (const Move& move : kMoves) {
    SCOPED_TRACE(move.what);
    TempFolder temp;
    const auto program = temp.path() / "program.exe";
    std::filesystem::copy_file(ThisProgram(), program);
    const std::string program_bytes = ReadFileBytes(program);
    MappedImage image(program);
    ASSERT_TRUE(image);
    FakeClock clock;
    files::HeldFileBudget budget(clock);

    EXPECT_EQ(ExtractNew(temp, "program.exe", budget, 0, move.durability), "1");
    EXPECT_EQ(clock.sleeps, 0);
    EXPECT_EQ(ReadFileBytes(program), "new");
    const std::vector<std::wstring> aside = AsideFiles(temp.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(files::IsLeftoverOf(aside[0], L"program.exe"));
    EXPECT_EQ(ReadFileBytes(temp.path() / aside[0]), program_bytes);
    EXPECT_TRUE(TemporaryFiles(temp.path()).empty());

    // Still mapped: the sweep leaves it.
    EXPECT_EQ(ExtractNew(temp, "program.exe", budget, 0, move.durability), "1");
    EXPECT_EQ(AsideFiles(temp.path()), aside);
    image.Unmap();
    EXPECT_EQ(ExtractNew(temp, "program.exe", budget, 0, move.durability), "1");
    EXPECT_TRUE(AsideFiles(temp.path()).empty());
    EXPECT_EQ(clock.sleeps, 0);
  }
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
  for (const Move& move : kMoves) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(move.what) + ", " + c.what);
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
      EXPECT_EQ(ExtractNew(temp, "held.txt", budget, 0, move.durability), "1");
      EXPECT_EQ(clock.sleeps, c.pauses);
      holder.reset();
      EXPECT_EQ(ReadFileBytes(held), "new");
      EXPECT_EQ(Names(temp.path()), (std::set<std::wstring>{L"held.txt", L"p.zip"}));
    }
  }
}

// A file held for good costs the whole allowance, then the extraction stops as with any file
// that cannot be replaced: the old file byte for byte, no temporary file. The allowance is the
// update's: the next held file fails without waiting.
TEST(ZipWindows, AFileHeldForGoodFailsOnceTheAllowanceIsSpent) {
  for (const Move& move : kMoves) {
    SCOPED_TRACE(move.what);
    TempFolder temp;
    const auto held = temp.path() / "held.txt";
    WriteFileBytes(held, "old");
    WriteFileBytes(temp.path() / "other.txt", "old");
    ScopedFileHandle holder(::CreateFileW(held.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    ScopedFileHandle other(::CreateFileW((temp.path() / "other.txt").wstring().c_str(),
                                         GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                         nullptr));
    ASSERT_TRUE(holder && other);
    FakeClock clock;
    files::HeldFileBudget budget(clock);

    EXPECT_EQ(ExtractNew(temp, "held.txt", budget, 0, move.durability), "!system");
    EXPECT_EQ(budget.spent(), files::HeldFileBudget::kAllowance);
    EXPECT_EQ(clock.sleeps, files::HeldFileBudget::kAllowance / files::HeldFileBudget::kInterval);
    EXPECT_EQ(ExtractNew(temp, "other.txt", budget, 0, move.durability), "!system");
    EXPECT_EQ(clock.sleeps, files::HeldFileBudget::kAllowance / files::HeldFileBudget::kInterval);
    holder.reset();
    other.reset();
    EXPECT_EQ(ReadFileBytes(held), "old");
    EXPECT_EQ(ReadFileBytes(temp.path() / "other.txt"), "old");
    EXPECT_EQ(Names(temp.path()), (std::set<std::wstring>{L"held.txt", L"other.txt", L"p.zip"}));
  }
}

// A read-only file deleted once its holder lets go (the package, PostScript.bat) keeps its
// attribute while the deletion waits.
TEST(ZipWindows, AReadOnlyFileKeepsItsAttributeWhileItsDeletionWaits) {
  TempFolder temp;
  const auto path = temp.path() / "package.zip";
  WriteFileBytes(path, "package");
  SetAttributes(path, FILE_ATTRIBUTE_READONLY);
  ScopedFileHandle holder(::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder);
  FakeClock clock;
  std::vector<DWORD> while_waiting;
  clock.on_sleep = [&](int pause) {
    while_waiting.push_back(::GetFileAttributesW(path.wstring().c_str()));
    if (pause == 2) holder.reset();
  };
  files::HeldFileBudget budget(clock);
  EXPECT_TRUE(win32::DeleteHeldFile(path.wstring(), budget));
  EXPECT_EQ(clock.sleeps, 2);
  for (const DWORD attributes : while_waiting) EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(std::filesystem::exists(path));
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

// The path that the system gives an open file, through whichever name it was opened.
std::wstring FinalPath(HANDLE file) {
  std::wstring path(32768, L'\0');
  path.resize(::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS));
  return path;
}

std::wstring FinalPath(const std::filesystem::path& path) {
  const ScopedFileHandle file(::CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                            nullptr));
  return file ? FinalPath(file.get()) : std::wstring();
}

// One call that reached a stand-in: the file its handle is open on, that file's attributes then,
// and the flags (NtFlushBuffersFileEx only).
struct FlushCall {
  std::wstring path;
  DWORD attributes = 0;
  ULONG flags = 0;
};

// Stand-ins for NtFlushBuffersFileEx and FlushFileBuffers, put in place of the system's for the
// life of the object (Wine 8 exports no NtFlushBuffersFileEx, so the write-out path is taken only
// this way under Wine). They record each call and answer as told.
struct FlushAnswers {
  bool has_flush_ex = true;
  LONG flush_ex_status = 0;  // an NTSTATUS
  bool flush_succeeds = true;
};

class FlushStandIns {
 public:
  explicit FlushStandIns(FlushAnswers answers) : saved_(win32::FileFlushCalls()) {
    answers_ = answers;
    flush_ex_calls_.clear();
    flush_calls_.clear();
    win32::FileFlushCalls() = {answers.has_flush_ex ? FlushEx : nullptr, Flush};
  }
  ~FlushStandIns() { win32::FileFlushCalls() = saved_; }

  const std::vector<FlushCall>& flush_ex_calls() const { return flush_ex_calls_; }
  const std::vector<FlushCall>& flush_calls() const { return flush_calls_; }

 private:
  static FlushCall Record(HANDLE file, ULONG flags) {
    BY_HANDLE_FILE_INFORMATION information{};
    ::GetFileInformationByHandle(file, &information);
    return {FinalPath(file), information.dwFileAttributes, flags};
  }
  static LONG WINAPI FlushEx(HANDLE file, ULONG flags, PVOID, ULONG, PVOID) {
    flush_ex_calls_.push_back(Record(file, flags));
    return answers_.flush_ex_status;
  }
  static BOOL WINAPI Flush(HANDLE file) {
    flush_calls_.push_back(Record(file, 0));
    if (answers_.flush_succeeds) return TRUE;
    ::SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }

  static inline FlushAnswers answers_;
  static inline std::vector<FlushCall> flush_ex_calls_;
  static inline std::vector<FlushCall> flush_calls_;
  const win32::FlushCalls saved_;
};

// The write-out calls NtFlushBuffersFileEx on the output file's own handle with
// FLUSH_FLAGS_NO_SYNC (2: data and metadata, no flush of the disk's cache), and FlushFileBuffers
// on that handle where the call is missing or refuses; a flush is FlushFileBuffers alone. A file
// whose bytes cannot be written does not land, and leaves no temporary file.
TEST(ZipWindows, TheWriteOutTakesTheOutputFilesHandleWithNoSync) {
  constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);
  struct Case {
    const char* what;
    files::Durability durability;
    FlushAnswers answers;
    int flush_ex_calls;
    int flush_calls;
    bool lands;
  };
  const Case cases[] = {
      {"written out", files::Durability::kWriteOut, {}, 1, 0, true},
      {"NtFlushBuffersFileEx refuses the flags",
       files::Durability::kWriteOut,
       {.flush_ex_status = kStatusInvalidParameter},
       1,
       1,
       true},
      {"ntdll has no NtFlushBuffersFileEx",
       files::Durability::kWriteOut,
       {.has_flush_ex = false},
       0,
       1,
       true},
      {"neither call can write the bytes",
       files::Durability::kWriteOut,
       {.flush_ex_status = kStatusInvalidParameter, .flush_succeeds = false},
       1,
       1,
       false},
      {"flushed", files::Durability::kFlushEachFile, {}, 0, 2, true},
      {"the flush cannot write the bytes",
       files::Durability::kFlushEachFile,
       {.flush_succeeds = false},
       0,
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const auto path = temp.path() / "out.txt";
    WriteFileBytes(path, "old");
    auto files = files::MakeFileSystem();
    auto output = files->CreateOutputFile(path.wstring(), {});
    output->Write("new", 3);
    const std::vector<std::wstring> temporary = TemporaryFiles(temp.path());
    ASSERT_EQ(temporary.size(), 1u);
    const std::wstring temporary_path = FinalPath(temp.path() / temporary[0]);
    ASSERT_FALSE(temporary_path.empty());

    FlushStandIns stand_ins(c.answers);
    if (c.lands) {
      EXPECT_TRUE(files::FinishFile(*output, c.durability));
    } else {
      EXPECT_THROW(files::FinishFile(*output, c.durability), std::system_error);
    }
    ASSERT_EQ(stand_ins.flush_ex_calls().size(), static_cast<std::size_t>(c.flush_ex_calls));
    for (const FlushCall& call : stand_ins.flush_ex_calls()) {
      EXPECT_EQ(call.path, temporary_path);
      EXPECT_EQ(call.flags, 2u);
    }
    // A durable move is followed by the flush of its folder.
    ASSERT_EQ(stand_ins.flush_calls().size(), static_cast<std::size_t>(c.flush_calls));
    for (std::size_t i = 0; i < stand_ins.flush_calls().size(); ++i) {
      EXPECT_EQ(stand_ins.flush_calls()[i].path, i == 0 ? temporary_path : FinalPath(temp.path()));
    }
    EXPECT_EQ(ReadFileBytes(path), c.lands ? "new" : "old");
    EXPECT_TRUE(TemporaryFiles(temp.path()).empty());
  }
}

// What the stand-ins for MoveFileExW and SetFileInformationByHandle answer. Both refuse to move a
// file over a read-only one, as Windows does and Wine 8 does not.
struct MoveAnswers {
  // FileRenameInfoEx with FILE_RENAME_IGNORE_READONLY_ATTRIBUTE, as Windows 10 1809 and later
  // have it; without, the call answers ERROR_INVALID_PARAMETER, as Wine 8 and older Windows do.
  bool rename_ex = false;
  // The error for a move of the new file to a final name where nothing is, and for the old
  // file's move back from aside; none where 0.
  DWORD into_empty = 0;
  DWORD back = 0;
};

// One move that reached a stand-in: its information class (FileRenameInfo, FileRenameInfoEx, or
// 0 for MoveFileExW), its flags, and the attributes of what was at its new name then.
struct MoveCall {
  int info_class = 0;
  DWORD flags = 0;
  DWORD attributes_there = INVALID_FILE_ATTRIBUTES;
};

// Stand-ins for the calls that move a file over its final name, put in place of the system's
// for the life of the object. They record each move and answer as told, then make it with the
// system's calls.
class MoveStandIns {
 public:
  explicit MoveStandIns(MoveAnswers answers) : saved_(win32::FileMoveCalls()) {
    answers_ = answers;
    calls_.clear();
    win32::FileMoveCalls() = {MoveFileEx, SetFileInformation};
  }
  ~MoveStandIns() { win32::FileMoveCalls() = saved_; }

  const std::vector<MoveCall>& calls() const { return calls_; }

 private:
  static BOOL Refuse(DWORD error) {
    ::SetLastError(error);
    return FALSE;
  }
  // The error that Windows, or the answers, give a move from `from` to `to`; 0 for none.
  static DWORD Refusal(std::wstring_view from, const std::wstring& to, bool ignore_read_only) {
    const DWORD there = ::GetFileAttributesW(to.c_str());
    if (from.ends_with(L".old")) return answers_.back;
    if (!from.ends_with(L".tmp")) return 0;  // the old file moved aside
    if (there == INVALID_FILE_ATTRIBUTES) return answers_.into_empty;
    return (there & FILE_ATTRIBUTE_READONLY) && !ignore_read_only ? ERROR_ACCESS_DENIED : 0;
  }
  static BOOL WINAPI MoveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) {
    calls_.push_back({0, flags, ::GetFileAttributesW(to)});
    const DWORD refusal = Refusal(from, to, false);
    return refusal ? Refuse(refusal) : ::MoveFileExW(from, to, flags);
  }
  static BOOL WINAPI SetFileInformation(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class,
                                        LPVOID info, DWORD size) {
    const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
    DWORD flags = 0;
    std::memcpy(&flags, info, sizeof flags);
    const std::wstring to(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
    calls_.push_back({info_class, flags, ::GetFileAttributesW(to.c_str())});
    if (info_class != kFileRenameInfoEx) flags = rename->ReplaceIfExists;
    if (info_class == kFileRenameInfoEx && !answers_.rename_ex) {
      return Refuse(ERROR_INVALID_PARAMETER);
    }
    const DWORD refusal = Refusal(FinalPath(file), to, flags & 0x40);
    // FileRenameInfo reads the low byte of the flags as ReplaceIfExists.
    return refusal ? Refuse(refusal)
                   : ::SetFileInformationByHandle(file, FileRenameInfo, info, size);
  }

  static constexpr int kFileRenameInfoEx = 22;
  static inline MoveAnswers answers_;
  static inline std::vector<MoveCall> calls_;
  const win32::MoveCalls saved_;
};

// A read-only old file keeps its attribute until the new file takes its name: a helper killed
// meanwhile (the move may wait ten seconds for a holder) must not leave it writable. Windows 10
// 1809 and later replace it as it is (FileRenameInfoEx, FILE_RENAME_FLAG_REPLACE_IF_EXISTS |
// FILE_RENAME_IGNORE_READONLY_ATTRIBUTE); elsewhere the attribute comes off right before each
// move and goes back on at once when the move fails. An old file moved aside that cannot move
// back keeps it under its aside name.
TEST(ZipWindows, AReadOnlyOldFileKeepsItsAttributeUntilReplaced) {
  constexpr DWORD kDenied = ERROR_ACCESS_DENIED;
  struct Case {
    const char* what;
    MoveAnswers answers;
    bool held;  // by another process until the third pause
    bool runs;  // a program that runs: mapped as an image
    bool lands;
    bool never_writable;  // the old file read-only at every move that could replace it
  };
  const Case cases[] = {
      {"Windows 10 1809 and later", {.rename_ex = true}, false, false, true, true},
      {"an older Windows, or Wine", {}, false, false, true, false},
      {"held for a moment, Windows 10 1809", {.rename_ex = true}, true, false, true, true},
      {"held for a moment, an older Windows", {}, true, false, true, false},
      {"a program that runs, moved aside", {.rename_ex = true}, false, true, true, true},
      {"a program that runs, and neither file moves in",
       {.into_empty = kDenied, .back = kDenied},
       false,
       true,
       false,
       false},
  };
  for (const Move& move : kMoves) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(move.what) + ", " + c.what);
      TempFolder temp;
      const auto old_file = temp.path() / "ro.txt";
      if (c.runs) {
        std::filesystem::copy_file(ThisProgram(), old_file);
      } else {
        WriteFileBytes(old_file, "old");
      }
      const std::string old_bytes = ReadFileBytes(old_file);
      MappedImage image(old_file);
      if (!c.runs) image.Unmap();
      SetAttributes(old_file, FILE_ATTRIBUTE_READONLY);
      ScopedFileHandle holder;
      if (c.held) {
        holder.reset(::CreateFileW(old_file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder);
      }
      FakeClock clock;
      std::vector<DWORD> while_waiting;
      clock.on_sleep = [&](int pause) {
        while_waiting.push_back(::GetFileAttributesW(old_file.wstring().c_str()));
        if (pause == 3) holder.reset();
      };
      files::HeldFileBudget budget(clock);
      MoveStandIns stand_ins(c.answers);
      EXPECT_EQ(ExtractNew(temp, "ro.txt", budget, FILE_ATTRIBUTE_READONLY, move.durability),
                c.lands ? "1" : "!system");

      EXPECT_EQ(clock.sleeps, c.held ? 3 : 0);
      for (const DWORD attributes : while_waiting) {
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
      }
      const MoveCall& first = stand_ins.calls().at(0);
      EXPECT_EQ(first.info_class, 22);
      EXPECT_EQ(first.flags, 0x41u);
      if (c.never_writable) {
        for (const MoveCall& call : stand_ins.calls()) {
          if (call.attributes_there != INVALID_FILE_ATTRIBUTES) {
            EXPECT_TRUE(call.attributes_there & FILE_ATTRIBUTE_READONLY);
          }
        }
      }
      EXPECT_TRUE(TemporaryFiles(temp.path()).empty());
      const std::vector<std::wstring> aside = AsideFiles(temp.path());
      // The new file at the name, read-only as its entry; or the old one, at its name or aside.
      const auto old_place = c.lands || aside.empty() ? old_file : temp.path() / aside.at(0);
      EXPECT_TRUE(::GetFileAttributesW(old_place.wstring().c_str()) & FILE_ATTRIBUTE_READONLY);
      EXPECT_EQ(ReadFileBytes(old_place), c.lands ? "new" : old_bytes);
      image.Unmap();
      for (const std::wstring& name : aside)
        SetAttributes(temp.path() / name, FILE_ATTRIBUTE_NORMAL);
      SetAttributes(old_place, FILE_ATTRIBUTE_NORMAL);
    }
  }
}

// The folder flush after each durable move is of the folder that the file moved into, also when
// the files go back and forth between folders, and the handle is kept only for the next file.
TEST(ZipWindows, EachDurableMoveFlushesItsOwnFolder) {
  TempFolder temp;
  std::filesystem::create_directory(temp.path() / "a");
  std::filesystem::create_directory(temp.path() / "b");
  WriteFileBytes(temp.path() / "p.zip", BuildZip({.entries = {{.name = "a/1", .data = "1"},
                                                              {.name = "b/2", .data = "2"},
                                                              {.name = "a/3", .data = "3"}}}));
  // In line, so that the stand-ins record from one thread.
  auto reader = zip::MakeZipReader(files::MakeFileSystem(), zip::MakeDefaultInflater(),
                                   files::Durability::kFlushEachFile, files::MakeInlineWriteOut());
  reader->Open((temp.path() / "p.zip").wstring());
  FlushStandIns stand_ins({});
  EXPECT_EQ(ExtractEach(*reader, temp.wide()), "1 1 1");

  std::vector<std::wstring> folders;
  for (const FlushCall& call : stand_ins.flush_calls()) {
    if (call.attributes & FILE_ATTRIBUTE_DIRECTORY) folders.push_back(call.path);
  }
  EXPECT_EQ(stand_ins.flush_calls().size(), 6u);
  EXPECT_EQ(folders,
            (std::vector<std::wstring>{FinalPath(temp.path() / "a"), FinalPath(temp.path() / "b"),
                                       FinalPath(temp.path() / "a")}));
}

// A read-only program copied over its target: CopyFileW gives the copy the read-only attribute,
// which must come off for the copy to be opened and flushed (Windows refuses to open a read-only
// file for writing; Wine refuses it to all but root) and be back on before the flush, so that
// the target has what CopyFileW gives it, with the package's last-write time. A copy whose flush
// fails is removed although it is read-only again, and the target stays as it was.
TEST(ZipWindows, AReadOnlyProgramIsCopiedReadOnly) {
  for (const bool flush_succeeds : {true, false}) {
    SCOPED_TRACE(flush_succeeds ? "flushed" : "the flush fails");
    TempFolder temp;
    const auto package = temp.path() / "new.exe";
    const auto target = temp.path() / "Vandrel.exe";
    WriteFileBytes(package, "new program");
    WriteFileBytes(target, "old program");
    SetAttributes(package, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    WIN32_FILE_ATTRIBUTE_DATA package_data;
    ASSERT_TRUE(
        ::GetFileAttributesExW(package.wstring().c_str(), GetFileExInfoStandard, &package_data));

    auto files = files::MakeFileSystem();
    FlushStandIns stand_ins({.flush_succeeds = flush_succeeds});
    EXPECT_EQ(files::ReplaceWithCopy(*files, package.wstring(), target.wstring(), L'\\'),
              flush_succeeds);
    // The copy's flush, then its folder's once it has moved.
    ASSERT_EQ(stand_ins.flush_calls().size(), flush_succeeds ? 2u : 1u);
    if (flush_succeeds) EXPECT_EQ(stand_ins.flush_calls()[1].path, FinalPath(temp.path()));
    const FlushCall& flush = stand_ins.flush_calls()[0];
    EXPECT_TRUE(
        files::IsLeftoverOf(flush.path.substr(flush.path.find_last_of(L'\\') + 1), L"Vandrel.exe"));
    EXPECT_EQ(flush.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

    EXPECT_EQ(ReadFileBytes(target), flush_succeeds ? "new program" : "old program");
    WIN32_FILE_ATTRIBUTE_DATA target_data;
    ASSERT_TRUE(
        ::GetFileAttributesExW(target.wstring().c_str(), GetFileExInfoStandard, &target_data));
    if (flush_succeeds) {
      EXPECT_EQ(target_data.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
                static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
      EXPECT_EQ(::CompareFileTime(&target_data.ftLastWriteTime, &package_data.ftLastWriteTime), 0);
    } else {
      EXPECT_EQ(target_data.dwFileAttributes & FILE_ATTRIBUTE_READONLY, 0u);
    }
    EXPECT_EQ(Names(temp.path()), (std::set<std::wstring>{L"new.exe", L"Vandrel.exe"}));
    SetAttributes(package, FILE_ATTRIBUTE_NORMAL);
    SetAttributes(target, FILE_ATTRIBUTE_NORMAL);
  }
}

// A folder made for the life of the object and removed after it, at a path of the caller's.
class ScopedFolder {
 public:
  explicit ScopedFolder(std::filesystem::path path) : path_(std::move(path)) {
    made_ = std::filesystem::create_directory(path_);
  }
  ~ScopedFolder() {
    std::error_code ignored;
    if (made_) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return made_; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
};

// The drive letter of a path as the system resolves it: "C" for "\\?\C:\...".
wchar_t DriveOf(const std::wstring& final_path) {
  return final_path.size() > 4 && final_path[5] == L':' ? final_path[4] : L'\0';
}

bool RunsUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// One drive, one volume: its folders, in any form the reader passes, give one id, and two
// drives (under Wine C: and Z:, which Wine gives GUID paths of their own) give two. A missing
// folder, or a file, is no folder, and the reader goes up to the parent. Windows tells no count of
// free files. Wine names every drive's file system "NTFS", whatever lies under it (btrfs too),
// so under Wine no volume's flush carries other files.
TEST(ZipWindows, EachDriveIsAVolumeOfItsOwn) {
  TempFolder temp;
  std::filesystem::create_directories(temp.path() / "a" / "deeper");
  std::filesystem::create_directories(temp.path() / "b");
  WriteFileBytes(temp.path() / "file.txt", "x");
  auto files = files::MakeFileSystem();
  const auto temp_volume = files->VolumeOf(temp.wide());
  ASSERT_TRUE(temp_volume);
  EXPECT_GT(temp_volume->free_bytes, 0u);
  EXPECT_GT(temp_volume->allocation_unit, 0u);
  EXPECT_FALSE(temp_volume->free_files);
  if (RunsUnderWine()) EXPECT_FALSE(temp_volume->flush_commits_all);
  const std::wstring temp_drive{DriveOf(FinalPath(temp.path())), L':', L'\\'};
  ASSERT_NE(temp_drive[0], L'\0');

  const std::wstring same_volume[] = {
      (temp.path() / "a").wstring(), (temp.path() / "a" / "deeper").wstring(),
      (temp.path() / "b").wstring(), L"\\\\?\\" + (temp.path() / "a").wstring(),
      temp.wide() + L"\\a\\..\\b",   temp_drive,
  };
  for (const std::wstring& folder : same_volume) {
    SCOPED_TRACE(unicode::Utf8FromWide(folder, unicode::LoneSurrogates::kReplace));
    const auto volume = files->VolumeOf(folder);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->id, temp_volume->id);
    EXPECT_EQ(volume->flush_commits_all, temp_volume->flush_commits_all);
  }

  const std::wstring other_drive = temp_drive[0] == L'Z' ? L"C:\\" : L"Z:\\";
  const auto other = files->VolumeOf(other_drive);
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, temp_volume->id);

  for (const std::wstring& no_folder :
       {(temp.path() / "missing").wstring(), (temp.path() / "missing" / "deeper").wstring(),
        (temp.path() / "file.txt").wstring()}) {
    SCOPED_TRACE(unicode::Utf8FromWide(no_folder, unicode::LoneSurrogates::kReplace));
    EXPECT_FALSE(files->VolumeOf(no_folder));
  }
}

// What replacing an old file gives back: a file with one name, its clusters and its record; one
// with a second name (a hard-linked backup), nothing; a folder or nothing at the place, no old
// file. Under Wine no drive's file system is known, so no volume counts a replaced file as room.
TEST(ZipWindows, AnOldFileGivesBackOnlyWhatNoOtherNameHolds) {
  TempFolder temp;
  std::filesystem::create_directories(temp.path() / "folder");
  WriteFileBytes(temp.path() / "one.bin", std::string(10000, 'x'));
  WriteFileBytes(temp.path() / "two.bin", std::string(10000, 'x'));
  ASSERT_TRUE(::CreateHardLinkW((temp.path() / "backup.bin").c_str(),
                                (temp.path() / "two.bin").c_str(), nullptr));
  auto files = files::MakeFileSystem();

  const auto one = files->SpaceOfOldFile((temp.path() / "one.bin").wstring());
  ASSERT_TRUE(one);
  EXPECT_GE(one->bytes, 10000u);
  EXPECT_TRUE(one->inode);
  const auto two = files->SpaceOfOldFile((temp.path() / "two.bin").wstring());
  ASSERT_TRUE(two);
  EXPECT_EQ(two->bytes, 0u);
  EXPECT_FALSE(two->inode);
  EXPECT_FALSE(files->SpaceOfOldFile((temp.path() / "folder").wstring()));
  EXPECT_FALSE(files->SpaceOfOldFile((temp.path() / "missing.bin").wstring()));
  if (RunsUnderWine()) EXPECT_FALSE(files->VolumeOf(temp.wide())->frees_replaced);
}

// A file that someone else holds open keeps its clusters until the last handle is closed: it
// gives back nothing while it is held, whatever sharing its holder allows, and the helper's own
// hold on the package counts too (a package in TARGET that one of its entries replaces).
TEST(ZipWindows, AnOldFileHeldOpenGivesBackNothing) {
  TempFolder temp;
  const std::wstring held = (temp.path() / "held.bin").wstring();
  const std::wstring package = (temp.path() / "package.zip").wstring();
  WriteFileBytes(held, std::string(10000, 'x'));
  WriteFileBytes(package, std::string(10000, 'x'));
  auto files = files::MakeFileSystem();
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
    SCOPED_TRACE(access);
    HANDLE holder =
        ::CreateFileW(held.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const auto old = files->SpaceOfOldFile(held);
    ::CloseHandle(holder);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->bytes, 0u);
    EXPECT_FALSE(old->inode);
  }
  EXPECT_GE(files->SpaceOfOldFile(held)->bytes, 10000u);
  auto reading = files->OpenPackage(package);
  EXPECT_EQ(files->SpaceOfOldFile(package)->bytes, 0u);
  reading.reset();
  EXPECT_TRUE(files->SpaceOfOldFile(package)->inode);
}

// A folder is told by the volume where it really lies, not by the path it is reached through.
// Wine shows a Unix symbolic link as a plain folder, as Windows shows a junction: wineboot links
// the prefix's Desktop folder (on C:) to the Unix home, which lies on Z:. A folder below it is
// on Z:'s volume, although its path starts with C:.
TEST(ZipWindows, AFolderReachedThroughALinkIsOnTheVolumeItLiesOn) {
  wchar_t desktop[MAX_PATH] = {};
  if (::SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop) !=
      S_OK) {
    GTEST_SKIP() << "no Desktop folder";
  }
  const wchar_t reached_on = DriveOf(L"\\\\?\\" + std::wstring(desktop));
  const wchar_t lies_on = DriveOf(FinalPath(std::filesystem::path(desktop)));
  if (reached_on == L'\0' || lies_on == L'\0' || reached_on == lies_on) {
    GTEST_SKIP() << "the Desktop folder is no link to another drive here";
  }
  ScopedFolder below(std::filesystem::path(desktop) /
                     ("vandrel-test-" + std::to_string(::GetCurrentProcessId())));
  ASSERT_TRUE(below);
  auto files = files::MakeFileSystem();
  const auto volume = files->VolumeOf(below.path().wstring());
  const auto where_it_lies = files->VolumeOf(std::wstring{lies_on, L':', L'\\'});
  const auto where_it_is_reached = files->VolumeOf(std::wstring{reached_on, L':', L'\\'});
  ASSERT_TRUE(volume && where_it_lies && where_it_is_reached);
  EXPECT_EQ(volume->id, where_it_lies->id);
  EXPECT_NE(volume->id, where_it_is_reached->id);
}

// A volume mounted at a folder is a volume of its own, and the folder and the folders in it are
// on it. Under Wine a Unix mount point inside a drive is such a folder (/dev/shm, a tmpfs, on Z:),
// and Wine gives its root without the closing backslash when asked for the mount point itself.
TEST(ZipWindows, AMountedFolderIsAVolumeOfItsOwn) {
  const std::wstring mounted = L"Z:\\dev\\shm\\";
  wchar_t root[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW((mounted + L"x").c_str(), root, MAX_PATH + 1) ||
      std::wstring(root) != mounted) {
    GTEST_SKIP() << "no volume mounted at "
                 << unicode::Utf8FromWide(mounted, unicode::LoneSurrogates::kReplace);
  }
  ScopedFolder below(mounted + L"vandrel-test-" + std::to_wstring(::GetCurrentProcessId()));
  ASSERT_TRUE(below);
  auto files = files::MakeFileSystem();
  const auto drive = files->VolumeOf(L"Z:\\");
  const auto volume = files->VolumeOf(mounted);
  ASSERT_TRUE(drive && volume);
  EXPECT_NE(volume->id, drive->id);
  for (const std::wstring& folder : {mounted.substr(0, mounted.size() - 1), below.path().wstring(),
                                     L"\\\\?\\" + below.path().wstring()}) {
    SCOPED_TRACE(unicode::Utf8FromWide(folder, unicode::LoneSurrogates::kReplace));
    const auto same = files->VolumeOf(folder);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->id, volume->id);
  }
}

// The same through a junction, where the system can make one (Wine 8 cannot: it refuses
// FSCTL_SET_REPARSE_POINT with ERROR_NOT_SUPPORTED).
TEST(ZipWindows, AFolderReachedThroughAJunctionIsOnTheVolumeItLiesOn) {
  TempFolder temp;
  const std::wstring temp_drive{DriveOf(FinalPath(temp.path())), L':', L'\\'};
  // Another drive's folder for the junction to point to.
  std::wstring other;
  const DWORD drives = ::GetLogicalDrives();
  for (wchar_t letter = L'C'; letter <= L'Z' && other.empty(); ++letter) {
    const std::wstring root{letter, L':', L'\\'};
    if ((drives & (1u << (letter - L'A'))) && letter != temp_drive[0] &&
        ::GetDriveTypeW(root.c_str()) == DRIVE_FIXED) {
      other = root;
    }
  }
  if (other.empty()) GTEST_SKIP() << "no second fixed drive";
  const auto junction = temp.path() / "junction";
  std::filesystem::create_directory(junction);
  {
    ScopedFileHandle folder(
        ::CreateFileW(junction.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ASSERT_TRUE(folder);
    // REPARSE_DATA_BUFFER for a mount point (IO_REPARSE_TAG_MOUNT_POINT, 0xA0000003, as the
    // reparse-point reference documents it): the substitute name "\??\<target>", then an empty
    // print name, each NUL-terminated.
    const std::wstring substitute = L"\\??\\" + other;
    std::vector<WORD> buffer(8 + substitute.size() + 2);
    const WORD names_size = static_cast<WORD>((substitute.size() + 2) * sizeof(wchar_t));
    DWORD tag = 0xA0000003;
    std::memcpy(buffer.data(), &tag, sizeof tag);
    buffer[2] = static_cast<WORD>(8 + names_size);  // the data's size, past this header
    buffer[4] = 0;                                  // substitute name: offset and size
    buffer[5] = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    buffer[6] = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));  // print name
    buffer[7] = 0;
    std::copy(substitute.begin(), substitute.end(), buffer.begin() + 8);
    constexpr DWORD kFsctlSetReparsePoint = 0x000900A4;  // FSCTL_SET_REPARSE_POINT
    DWORD returned = 0;
    if (!::DeviceIoControl(folder.get(), kFsctlSetReparsePoint, buffer.data(),
                           static_cast<DWORD>(8 + 8 + names_size), nullptr, 0, &returned,
                           nullptr)) {
      GTEST_SKIP() << "no junction can be made here: error " << ::GetLastError();
    }
  }
  auto files = files::MakeFileSystem();
  const auto volume = files->VolumeOf(junction.wstring());
  const auto where_it_lies = files->VolumeOf(other);
  const auto where_it_is_reached = files->VolumeOf(temp.wide());
  ASSERT_TRUE(volume && where_it_lies && where_it_is_reached);
  EXPECT_EQ(volume->id, where_it_lies->id);
  EXPECT_NE(volume->id, where_it_is_reached->id);
  ::RemoveDirectoryW(junction.wstring().c_str());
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
