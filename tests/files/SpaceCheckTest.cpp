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

// Each file takes whole units, an empty one none; the largest file is counted twice, for the
// moment when it and the file it replaces both exist; what the replaced files free is counted
// only when the package does not fit without it.
TEST(SpaceCheck, FilesTakeWholeUnitsAndTheLargestTwice) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> sizes;
    std::uint64_t free;
    std::vector<std::uint64_t> replaced;
    bool fits;
    bool replaced_asked;
  };
  const Case cases[] = {
      {"room to spare", {1, 1, 1}, 100 * kUnit, {1}, true, false},
      {"exactly", {1, 1, 1}, 4 * kUnit, {}, true, false},
      {"a byte short", {1, 1, 1}, 4 * kUnit - 1, {}, false, true},
      {"empty files take nothing", {0, 0, 1}, 2 * kUnit, {}, true, false},
      {"largest counted twice", {10 * kUnit, 1}, 11 * kUnit, {}, false, true},
      {"replaced files make room", {10 * kUnit, 1}, 11 * kUnit, {10 * kUnit}, true, true},
      {"replaced files round up too", {10 * kUnit + 1}, 12 * kUnit, {10 * kUnit + 1}, true, true},
      {"replaced files cannot make enough",
       {8 * kUnit, 8 * kUnit},
       8 * kUnit,
       {kUnit},
       false,
       true},
      {"nothing to write", {}, 0, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::VolumeFacts volume{.free_bytes = c.free, .allocation_unit = kUnit};
    bool asked = false;
    EXPECT_EQ(FitsOnVolume(volume, c.sizes,
                           [&] {
                             asked = true;
                             return c.replaced;
                           }),
              c.fits);
    EXPECT_EQ(asked, c.replaced_asked);
  }
}

// The real file system, but for how much room its volume has.
class CrampedFiles : public platform::ZipFileSystem {
 public:
  explicit CrampedFiles(std::uint64_t free) : free_(free) {}
  platform::ZipNameRules NameRules() const override { return real_->NameRules(); }
  std::wstring AbsolutePath(const std::wstring& path) override { return real_->AbsolutePath(path); }
  std::wstring DecodeOemName(std::string_view bytes) override {
    return real_->DecodeOemName(bytes);
  }
  std::unique_ptr<platform::ZipPackage> OpenPackage(const std::wstring& path) override {
    return real_->OpenPackage(path);
  }
  platform::FolderChain CreateFolderChain(const std::wstring& folder) override {
    return real_->CreateFolderChain(folder);
  }
  bool SetFolderAttributes(const std::wstring& folder, std::uint32_t attributes) override {
    return real_->SetFolderAttributes(folder, attributes);
  }
  std::unique_ptr<platform::ZipOutputFile> CreateOutputFile(
      const std::wstring& path, const platform::ZipFileStamp& stamp) override {
    return real_->CreateOutputFile(path, stamp);
  }
  std::vector<std::wstring> ListFiles(const std::wstring& folder) override {
    return real_->ListFiles(folder);
  }
  void RemoveLeftover(const std::wstring& folder, const std::wstring& name) override {
    real_->RemoveLeftover(folder, name);
  }
  std::unique_ptr<platform::ZipOutputFile> CopyToTemporary(const std::wstring& from,
                                                           const std::wstring& to) override {
    return real_->CopyToTemporary(from, to);
  }
  std::optional<platform::VolumeFacts> VolumeOf(const std::wstring& folder) override {
    auto volume = real_->VolumeOf(folder);
    if (volume) volume->free_bytes = free_;
    return volume;
  }
  std::optional<std::uint64_t> FileSize(const std::wstring& path) override {
    return real_->FileSize(path);
  }

 private:
  std::unique_ptr<platform::ZipFileSystem> real_ = platform::MakeZipFileSystem();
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
