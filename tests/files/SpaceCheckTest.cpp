#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "files/SpaceCheck.h"
#include "platform/RealPlatform.h"
#include "zip/ZipBuilder.h"
#include "zip/ZipReaderImpl.h"
#include "zip/ZipTestSupport.h"

namespace vandrel::files {
namespace {

constexpr std::uint64_t kUnit = 4096;
constexpr std::uint64_t kMiB = 1024 * 1024;

// The space an update needs is played through in the order of its files: an old file's space
// comes back only once the file that replaces it has been moved over it, and with the overlap
// the next file's temporary file is alive before that.
TEST(SpaceCheck, TheMostThatTheUpdateHoldsAtAnyMoment) {
  using F = PlannedFile;
  const auto volume = [](std::uint64_t free,
                         std::optional<std::uint64_t> free_files = std::nullopt) {
    return PlannedVolume{
        .facts = {.free_bytes = free, .allocation_unit = kUnit, .free_files = free_files}};
  };
  struct Case {
    const char* what;
    std::vector<PlannedVolume> volumes;
    std::vector<PlannedFile> files;
    Fit fit;
  };
  const Case cases[] = {
      {"room to spare", {volume(100 * kUnit)}, {F{.size = 1}, F{.size = 1}}, Fit::kOverlapped},
      {"nothing to write", {volume(0)}, {}, Fit::kOverlapped},
      {"two new files exactly",
       {volume(2 * kUnit)},
       {F{.size = 1}, F{.size = kUnit}},
       Fit::kOverlapped},
      {"a byte short", {volume(2 * kUnit - 1)}, {F{.size = 1}, F{.size = kUnit}}, Fit::kNone},
      {"each file takes whole units",
       {volume(3 * kUnit)},
       {F{.size = kUnit + 1}, F{.size = 1}},
       Fit::kOverlapped},
      {"an empty file takes no unit",
       {volume(kUnit)},
       {F{.size = 0}, F{.size = kUnit}},
       Fit::kOverlapped},
      // Seen on tmpfs before: the check passed on the freed space, and the second file's
      // temporary file met a full disk with the first one waiting for its move.
      {"two replaced at the same size fit only one at a time",
       {volume(3 * kMiB / 2)},
       {F{.size = kMiB, .replaces = true, .replaced = kMiB},
        F{.size = kMiB, .replaces = true, .replaced = kMiB}},
       Fit::kOneAtATime},
      // A shrinking file late in the package frees its space too late for a new file before it.
      {"space freed after the file that needs it",
       {volume(540 * 1024)},
       {F{.size = 100'000, .replaces = true, .replaced = 100'000}, F{.size = kMiB},
        F{.size = 4096, .replaces = true, .replaced = 3 * kMiB}},
       Fit::kNone},
      {"space freed by the move before the file that needs it",
       {volume(540 * 1024)},
       {F{.size = 4096, .replaces = true, .replaced = 3 * kMiB}, F{.size = kMiB}},
       Fit::kOneAtATime},
      {"a replaced file's old space counted in whole units",
       {volume(2 * kUnit)},
       {F{.size = kUnit + 1, .replaces = true, .replaced = kUnit + 1}, F{.size = 1}},
       Fit::kOneAtATime},
      {"each volume holds its own files",
       {volume(kMiB), volume(kUnit)},
       {F{.volume = 0, .size = kMiB}, F{.volume = 1, .size = kUnit}},
       Fit::kOverlapped},
      {"a full volume stops a package that another has room for",
       {volume(100 * kMiB), volume(kUnit)},
       {F{.volume = 0, .size = kMiB}, F{.volume = 1, .size = 2 * kUnit}},
       Fit::kNone},
      {"temporary files on two volumes overlap on neither",
       {volume(kMiB), volume(kMiB)},
       {F{.volume = 0, .size = kMiB, .replaces = true, .replaced = kMiB},
        F{.volume = 1, .size = kMiB, .replaces = true, .replaced = kMiB},
        F{.volume = 0, .size = kMiB, .replaces = true, .replaced = kMiB}},
       Fit::kOverlapped},
      {"new files take inodes",
       {volume(kMiB, 2)},
       {F{.size = 1}, F{.size = 1}, F{.size = 1}},
       Fit::kNone},
      {"a temporary file takes an inode until its move",
       {volume(kMiB, 1)},
       {F{.size = 1, .replaces = true, .replaced = 1},
        F{.size = 1, .replaces = true, .replaced = 1}},
       Fit::kOneAtATime},
      {"no inode limit",
       {volume(kMiB)},
       {F{.size = 0}, F{.size = 0}, F{.size = 0}},
       Fit::kOverlapped},
      {"a new folder takes a unit and an inode",
       {PlannedVolume{.facts = {.free_bytes = 2 * kUnit, .allocation_unit = kUnit, .free_files = 2},
                      .new_folders = 1}},
       {F{.size = kUnit}},
       Fit::kOverlapped},
      {"a new folder too many",
       {PlannedVolume{.facts = {.free_bytes = 2 * kUnit, .allocation_unit = kUnit, .free_files = 2},
                      .new_folders = 2}},
       {F{.size = 1}},
       Fit::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FitOnVolumes(c.volumes, c.files), c.fit);
  }
}

// The real file system, but for how much room its volume has.
class CrampedFiles : public files::FileSystem {
 public:
  explicit CrampedFiles(std::uint64_t free) : free_(free) {}
  files::NameRules Rules() const override { return real_->Rules(); }
  std::wstring AbsolutePath(const std::wstring& path) override { return real_->AbsolutePath(path); }
  std::wstring DecodeOemName(std::string_view bytes) override {
    return real_->DecodeOemName(bytes);
  }
  std::unique_ptr<files::PackageFile> OpenPackage(const std::wstring& path) override {
    return real_->OpenPackage(path);
  }
  files::FolderChain CreateFolderChain(const std::wstring& folder) override {
    return real_->CreateFolderChain(folder);
  }
  bool SetFolderAttributes(const std::wstring& folder, std::uint32_t attributes) override {
    return real_->SetFolderAttributes(folder, attributes);
  }
  std::unique_ptr<files::OutputFile> CreateOutputFile(const std::wstring& path,
                                                      const files::FileStamp& stamp) override {
    return real_->CreateOutputFile(path, stamp);
  }
  std::vector<std::wstring> ListFiles(const std::wstring& folder) override {
    return real_->ListFiles(folder);
  }
  void RemoveLeftover(const std::wstring& folder, const std::wstring& name) override {
    real_->RemoveLeftover(folder, name);
  }
  std::unique_ptr<files::OutputFile> CopyToTemporary(const std::wstring& from,
                                                     const std::wstring& to) override {
    return real_->CopyToTemporary(from, to);
  }
  std::optional<files::VolumeFacts> VolumeOf(const std::wstring& folder) override {
    auto volume = real_->VolumeOf(folder);
    if (volume) volume->free_bytes = free_;
    return volume;
  }
  void FlushFolder(const std::wstring& folder) override { real_->FlushFolder(folder); }
  std::optional<std::uint64_t> FileSize(const std::wstring& path) override {
    return real_->FileSize(path);
  }
  files::NameLimits NamesIn(const std::wstring& folder) override { return real_->NamesIn(folder); }
  files::OldFile OldFileAt(const std::wstring& path) override { return real_->OldFileAt(path); }
  files::FolderAccess AccessTo(const std::wstring& folder) override {
    return real_->AccessTo(folder);
  }

 private:
  std::unique_ptr<files::FileSystem> real_ = files::MakeFileSystem();
  std::uint64_t free_;
};

// A package that cannot fit stops at its first entry, before any file is touched: the old
// install stays byte for byte, with nothing of the helper's beside it. The files it replaces
// count as room it will have.
TEST(SpaceCheck, APackageThatCannotFitTouchesNoFile) {
  using testing::ReadFileBytes;
  using testing::WriteFileBytes;
  testing::TempFolder temp;
  const std::string big(64 * 1024, 'n');
  WriteFileBytes(temp.path() / "p.zip",
                 testing::BuildZip({.entries = {{.name = "a.txt", .data = "new a"},
                                                {.name = "sub/big.bin", .data = big},
                                                {.name = "c.txt", .data = "new c"}}}));
  const auto target = temp.path() / "target";
  std::filesystem::create_directories(target / "sub");
  WriteFileBytes(target / "a.txt", "old a");
  WriteFileBytes(target / "sub/big.bin", std::string(64 * 1024, 'o'));

  const auto run = [&](std::uint64_t free) {
    auto reader = zip::MakeZipReader(std::make_unique<CrampedFiles>(free));
    reader->Open((temp.path() / "p.zip").wstring());
    return testing::ExtractEach(*reader, target.wstring());
  };
  // Three files and the largest again, less the two files replaced: far more than 16 KiB on
  // any file system, far less than 1 MiB.
  EXPECT_EQ(run(16 * 1024), "!system");
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::recursive_directory_iterator(target)) {
    names.push_back(item.path().lexically_relative(target).generic_string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub", "sub/big.bin"}));
  EXPECT_EQ(ReadFileBytes(target / "a.txt"), "old a");
  EXPECT_EQ(ReadFileBytes(target / "sub/big.bin"), std::string(64 * 1024, 'o'));

  EXPECT_EQ(run(1024 * 1024), "1 1 1");
  EXPECT_EQ(ReadFileBytes(target / "sub/big.bin"), big);
}

}  // namespace
}  // namespace vandrel::files
