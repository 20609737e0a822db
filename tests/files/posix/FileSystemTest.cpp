#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "files/OwnNames.h"
#include "files/WriteOrder.h"
#include "platform/RealPlatform.h"
#include "platform/posix/ScopedFd.h"
#include "zip/ZipBuilder.h"
#include "zip/ZipNames.h"
#include "zip/ZipReader.h"
#include "zip/ZipReaderImpl.h"
#include "zip/ZipTestSupport.h"

namespace vandrel::testing {
namespace {

constexpr std::uint16_t kMadeOnUnix = 3 << 8 | 30;

ZipEntrySpec UnixEntry(std::string name, std::uint32_t mode) {
  ZipEntrySpec entry{.name = std::move(name), .data = "#!/bin/sh\n", .method = 0};
  entry.made_by = kMadeOnUnix;
  entry.external = mode << 16;
  return entry;
}

struct stat StatOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Permission bits come from the Unix mode of entries made on Unix, never with set-user-id,
// set-group-id or sticky, and the umask takes its bits away from them as from any file the user
// makes: a package cannot make a file that other users may write when the user's umask says
// otherwise. For entries made elsewhere the DOS read-only attribute takes the write bits away.
TEST(ZipLinux, PermissionBits) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const mode_t previous = ::umask(mask);
    TempFolder temp;
    ZipEntrySpec read_only{.name = "readonly.txt", .data = "r", .method = 0};
    read_only.external = 0x21;
    ZipEntrySpec writable{.name = "writable.txt", .data = "w", .method = 0};
    WriteFileBytes(temp.path() / "p.zip",
                   BuildZip({.entries = {UnixEntry("tool", 0100754), UnixEntry("open", 0100777),
                                         UnixEntry("shared", 0100666), UnixEntry("setuid", 0106755),
                                         UnixEntry("sticky", 0101644), read_only, writable}}));
    auto reader = CreateZipReader();
    reader->Open((temp.path() / "p.zip").wstring());
    for (int i = 0; i < reader->EntryCount(); ++i) {
      EXPECT_TRUE(reader->ExtractEntry(i, temp.wide()));
    }
    ::umask(previous);

    const std::pair<const char*, mode_t> expected[] = {
        {"tool", 0754},   {"open", 0777},         {"shared", 0666},       {"setuid", 0755},
        {"sticky", 0644}, {"readonly.txt", 0444}, {"writable.txt", 0666},
    };
    for (const auto& [name, mode] : expected) {
      EXPECT_EQ(StatOf(temp.path() / name).st_mode & 07777, mode & ~mask) << name;
    }
  }
}

// A link entry is refused: no link is ever made, so no later entry can be written through one.
TEST(ZipLinux, LinkEntriesAreRefused) {
  TempFolder temp;
  ZipEntrySpec link = UnixEntry("link", 0120777);
  link.data = "/etc";
  WriteFileBytes(temp.path() / "p.zip",
                 BuildZip({.entries = {link, UnixEntry("link/passwd", 0100644)}}));
  std::filesystem::create_directory(temp.path() / "out");
  auto reader = CreateZipReader();
  reader->Open((temp.path() / "p.zip").wstring());
  EXPECT_FALSE(reader->ExtractEntry(0, (temp.path() / "out").wstring()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp.path() / "out/link")));
  EXPECT_TRUE(reader->ExtractEntry(1, (temp.path() / "out").wstring()));
  EXPECT_TRUE(
      std::filesystem::is_directory(std::filesystem::symlink_status(temp.path() / "out/link")));
}

// What is already at a file's place is replaced, never written through: a link gives way to
// the file and what it pointed to stays as it was; a read-only file is replaced too, since a
// rename needs write access to the folder alone.
TEST(ZipLinux, WhatLiesAtAFilesPlaceIsReplacedNotWrittenThrough) {
  TempFolder temp;
  WriteFileBytes(temp.path() / "outside.txt", "keep");
  std::filesystem::create_directory(temp.path() / "out");
  std::filesystem::create_symlink(temp.path() / "outside.txt", temp.path() / "out/a.txt");
  WriteFileBytes(temp.path() / "out/ro.txt", "old");
  std::filesystem::permissions(temp.path() / "out/ro.txt", std::filesystem::perms::owner_read);
  WriteFileBytes(temp.path() / "p.zip",
                 BuildZip({.entries = {{.name = "a.txt", .data = "new", .method = 0},
                                       {.name = "ro.txt", .data = "fresh", .method = 0}}}));
  auto reader = CreateZipReader();
  reader->Open((temp.path() / "p.zip").wstring());
  EXPECT_TRUE(reader->ExtractEntry(0, (temp.path() / "out").wstring()));
  EXPECT_TRUE(reader->ExtractEntry(1, (temp.path() / "out").wstring()));
  EXPECT_EQ(ReadFileBytes(temp.path() / "outside.txt"), "keep");
  EXPECT_TRUE(
      std::filesystem::is_regular_file(std::filesystem::symlink_status(temp.path() / "out/a.txt")));
  EXPECT_EQ(ReadFileBytes(temp.path() / "out/a.txt"), "new");
  EXPECT_EQ(ReadFileBytes(temp.path() / "out/ro.txt"), "fresh");
}

// A temporary name that is already taken, by a file or a link (left by a killed helper, or
// planted), is never opened: the next name is taken instead.
TEST(ZipLinux, ATakenTemporaryNameIsPassedOver) {
  TempFolder temp;
  WriteFileBytes(temp.path() / "outside.txt", "keep");
  std::filesystem::create_directory(temp.path() / "out");
  const std::uint64_t pid = static_cast<std::uint32_t>(::getpid());
  for (std::uint64_t count = 0; count < 3; ++count) {
    const std::filesystem::path taken =
        files::TemporaryPathFor((temp.path() / "out/a.txt").wstring(), L'/', pid << 32 | count);
    std::filesystem::create_symlink(temp.path() / "outside.txt", taken);
  }
  WriteFileBytes(temp.path() / "p.zip",
                 BuildZip({.entries = {{.name = "a.txt", .data = "new", .method = 0}}}));
  auto reader = zip::MakeZipReader(files::MakeFileSystem());
  reader->Open((temp.path() / "p.zip").wstring());
  EXPECT_TRUE(reader->ExtractEntry(0, (temp.path() / "out").wstring()));
  EXPECT_EQ(ReadFileBytes(temp.path() / "outside.txt"), "keep");
  EXPECT_EQ(ReadFileBytes(temp.path() / "out/a.txt"), "new");
}

// Every durable way lands the files whole through the real write-out thread, a large file's
// pieces flushed while the rest of it is written, the file after it too.
TEST(ZipLinux, DurableFilesLandWholeThroughTheWriteOutThread) {
  std::string large(17 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 / 4096);
  TempFolder temp;
  WriteFileBytes(temp.path() / "p.zip",
                 BuildZip({.entries = {{.name = "large.bin", .data = large},
                                       {.name = "sub/small.txt", .data = "small", .method = 0}}}));
  for (const auto durability : {files::Durability::kWriteOut, files::Durability::kFlushEachFile}) {
    SCOPED_TRACE(static_cast<int>(durability));
    const std::filesystem::path out =
        temp.path() / ("out" + std::to_string(static_cast<int>(durability)));
    auto reader =
        zip::MakeZipReader(files::MakeFileSystem(), zip::MakeDefaultInflater(), durability);
    reader->Open((temp.path() / "p.zip").wstring());
    std::vector<std::int32_t> landed;
    reader->ExtractEntries(out.wstring(), [&](std::int32_t index, bool extracted) {
      EXPECT_TRUE(extracted);
      landed.push_back(index);
    });
    reader->Close();
    EXPECT_EQ(landed, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(ReadFileBytes(out / "large.bin"), large);
    EXPECT_EQ(ReadFileBytes(out / "sub/small.txt"), "small");
  }
}

// A folder is reached from the extraction folder without passing through a link that leads out
// of it, however the link is written, and nothing is made behind such a link; a link that stays
// inside is followed, and the extraction folder itself may be a link.
TEST(FoldersLinux, LinksLeadingOutAreNotPassedThrough) {
  TempFolder temp;
  const std::filesystem::path out = temp.path() / "out";
  const std::filesystem::path base = temp.path() / "base";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(temp.path() / "real/lib64");
  std::filesystem::create_directory_symlink("real", base);
  std::filesystem::create_directory_symlink(out, base / "abs");
  std::filesystem::create_directory_symlink("../out", base / "up");
  std::filesystem::create_directory_symlink("lib64", base / "lib");
  std::filesystem::create_directory_symlink("lib64/../../out", base / "through");
  auto files = files::MakeFileSystem();
  struct Case {
    std::wstring relative;
    files::FolderChain chain;
  };
  for (const Case& c : std::vector<Case>{{L"abs", files::FolderChain::kOutside},
                                         {L"abs/new/deeper", files::FolderChain::kOutside},
                                         {L"up/new", files::FolderChain::kOutside},
                                         {L"through", files::FolderChain::kOutside},
                                         {L"lib", files::FolderChain::kExisting},
                                         {L"lib/new/deeper", files::FolderChain::kMade},
                                         {L"", files::FolderChain::kExisting}}) {
    SCOPED_TRACE(std::string(c.relative.begin(), c.relative.end()));
    const files::OpenedFolder opened = files->OpenFolder(base.wstring(), c.relative, true, false);
    EXPECT_EQ(opened.chain, c.chain);
    EXPECT_EQ(opened.folder != nullptr, c.chain != files::FolderChain::kOutside);
  }
  EXPECT_TRUE(std::filesystem::is_empty(out));
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "real/lib64/new/deeper"));
}

// A folder swapped for a link to another place after it was opened takes no file there: the
// file is made, moved and flushed in the folder that was opened, wherever that now lies.
TEST(FoldersLinux, AFolderSwappedForALinkCarriesNoFileOut) {
  TempFolder temp;
  const std::filesystem::path out = temp.path() / "out";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(temp.path() / "base/lib");
  auto files = files::MakeFileSystem();
  const files::OpenedFolder opened =
      files->OpenFolder((temp.path() / "base").wstring(), L"lib", true, false);
  ASSERT_EQ(opened.chain, files::FolderChain::kExisting);
  std::filesystem::rename(temp.path() / "base/lib", temp.path() / "base/moved");
  std::filesystem::create_directory_symlink(out, temp.path() / "base/lib");
  auto output =
      files->CreateOutputFileIn(opened.folder, (temp.path() / "base/lib/a.so").wstring(), {});
  output->Write("new", 3);
  files::FinishFile(*output, files::Durability::kFlushEachFile);
  EXPECT_TRUE(std::filesystem::is_empty(out));
  EXPECT_EQ(ReadFileBytes(temp.path() / "base/moved/a.so"), "new");
}

// The DOS date and time are local time; the access time is now.
TEST(ZipLinux, Times) {
  TempFolder temp;
  ZipEntrySpec entry{.name = "a.txt", .data = "a", .method = 0};
  entry.dos_date = (2021 - 1980) << 9 | 7 << 5 | 14;  // 2021-07-14, in summer time where it has one
  entry.dos_time = 9 << 11 | 41 << 5 | 58 / 2;        // 09:41:58
  ZipEntrySpec bad_date = entry;
  bad_date.name = "b.txt";
  bad_date.dos_date = (2021 - 1980) << 9 | 13 << 5 | 1;  // month 13
  WriteFileBytes(temp.path() / "p.zip", BuildZip({.entries = {entry, bad_date}}));
  const std::time_t before = std::time(nullptr);
  auto reader = CreateZipReader();
  reader->Open((temp.path() / "p.zip").wstring());
  EXPECT_TRUE(reader->ExtractEntry(0, temp.wide()));
  EXPECT_TRUE(reader->ExtractEntry(1, temp.wide()));

  const struct stat status = StatOf(temp.path() / "a.txt");
  std::tm local{};
  ::localtime_r(&status.st_mtime, &local);
  EXPECT_EQ(local.tm_year + 1900, 2021);
  EXPECT_EQ(local.tm_mon + 1, 7);
  EXPECT_EQ(local.tm_mday, 14);
  EXPECT_EQ(local.tm_hour, 9);
  EXPECT_EQ(local.tm_min, 41);
  EXPECT_EQ(local.tm_sec, 58);
  EXPECT_GE(status.st_atime, before);
  EXPECT_GE(StatOf(temp.path() / "b.txt").st_mtime, before);
}

}  // namespace
}  // namespace vandrel::testing

namespace vandrel::testing {
namespace {

// What the look before the first file sees of the real file system: a folder, a file, a link
// that leads nowhere and nothing told apart, and a file that a move cannot replace (where the
// file system takes chattr, as root).
TEST(ZipPosix, WhatRefusesAFileIsSeenWithoutOpeningIt) {
  TempFolder temp;
  const auto files = files::MakeFileSystem();
  std::filesystem::create_directory(temp.path() / "folder");
  WriteFileBytes(temp.path() / "file", "old");
  const auto at = [&](const char* name) { return (temp.path() / name).wstring(); };

  EXPECT_EQ(files->AccessTo(at("folder")), files::FolderAccess::kWritable);
  EXPECT_EQ(files->AccessTo(at("missing")), files::FolderAccess::kMissing);
  EXPECT_EQ(files->AccessTo(at("file")), files::FolderAccess::kNoFolder);
  EXPECT_EQ(files->AccessTo(at("file/below")), files::FolderAccess::kNoFolder);
  std::filesystem::create_symlink("/nonexistent/usb-gone/plugins", temp.path() / "gone");
  EXPECT_EQ(files->AccessTo(at("gone")), files::FolderAccess::kNoFolder);
  EXPECT_EQ(files->OldFileAt(at("file")), files::OldFile::kReplaceable);
  EXPECT_EQ(files->OldFileAt(at("missing")), files::OldFile::kReplaceable);
  EXPECT_EQ(files->OldFileAt(at("folder")), files::OldFile::kFolder);
  const files::NameLimits names = files->NamesIn(at("missing/deeper"));
  EXPECT_EQ(names.rules, files::NameRules::kPosix);  // the temporary folder's file system
  EXPECT_GT(names.longest, 0u);

  const std::string file = (temp.path() / "file").string();
  for (const char* attribute : {"+i", "+a"}) {
    SCOPED_TRACE(attribute);
    if (std::system(("chattr " + std::string(attribute) + " '" + file + "' 2>/dev/null").c_str()) !=
        0) {
      GTEST_SKIP() << "chattr " << attribute << " is not taken here";
    }
    EXPECT_EQ(files->OldFileAt(at("file")), files::OldFile::kFixed);
    ASSERT_EQ(std::system(("chattr -i -a '" + file + "'").c_str()), 0);
  }
}

// Replacing an old file gives back its blocks and inode only where nothing else holds them: a
// second name, a link at the place (the link is replaced, not its file), or an open descriptor,
// whose file keeps its blocks until it is closed. The helper's own hold on the package counts:
// a package lying in TARGET that one of its entries replaces frees nothing.
TEST(ZipPosix, AnOldFileGivesBackOnlyWhatNothingElseHolds) {
  TempFolder temp;
  const auto files = files::MakeFileSystem();
  const auto at = [&](const char* name) { return (temp.path() / name).wstring(); };
  for (const char* name : {"alone", "linked", "read", "written", "package"}) {
    WriteFileBytes(temp.path() / name, std::string(10000, 'x'));
  }
  std::filesystem::create_hard_link(temp.path() / "linked", temp.path() / "backup");
  std::filesystem::create_symlink("alone", temp.path() / "link");
  const posix::ScopedFd read(::open((temp.path() / "read").c_str(), O_RDONLY | O_CLOEXEC));
  const posix::ScopedFd written(::open((temp.path() / "written").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(read && written);
  auto package = files->OpenPackage(at("package"));
  struct Case {
    const char* name;
    bool gives_back;
  };
  for (const Case& c : {Case{"alone", true}, Case{"linked", false}, Case{"link", false},
                        Case{"read", false}, Case{"written", false}, Case{"package", false}}) {
    SCOPED_TRACE(c.name);
    const auto old = files->SpaceOfOldFile(at(c.name));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->bytes >= 10000, c.gives_back);
    EXPECT_EQ(old->bytes == 0, !c.gives_back);
    EXPECT_EQ(old->inode, c.gives_back);
  }
  package.reset();
  EXPECT_GE(files->SpaceOfOldFile(at("package"))->bytes, 10000u);
  std::filesystem::create_directory(temp.path() / "folder");
  EXPECT_FALSE(files->SpaceOfOldFile(at("folder")));
  EXPECT_FALSE(files->SpaceOfOldFile(at("missing")));
}

}  // namespace
}  // namespace vandrel::testing
