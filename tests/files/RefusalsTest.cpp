#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "files/RecordingFiles.h"
#include "files/Refusals.h"

namespace vandrel::files {
namespace {

using testing::RecordingFiles;

constexpr NameLimits kPosix{.rules = NameRules::kPosix, .longest = 255};
constexpr NameLimits kWindows{.rules = NameRules::kWindows, .longest = 255};

// What a package writes under /t, as its reader resolves it.
struct PlannedNames {
  std::vector<std::wstring> files;
  std::vector<std::wstring> folders;
};

// Shows the check the folder entries, then the files, then what each file replaces.
void CheckRefusals(RecordingFiles& files, const NameLimits& limits, const PlannedNames& planned) {
  const std::wstring base = L"/t";
  Refusals refusals(files, base, L'/', limits);
  for (const std::wstring& path : planned.folders) refusals.Folder(path);
  for (const std::wstring& path : planned.files) refusals.File(path);
  for (const std::wstring& path : planned.files) refusals.Replaces(path);
}

// What refuses a name: the characters that Windows refuses, under its rules alone, and a name
// longer than the file system takes, in its own unit.
TEST(Refusals, NamesThatTheFileSystemRefuses) {
  struct Case {
    const char* what;
    NameLimits limits;
    std::wstring name;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"plain", kWindows, L"say hi.txt", true},
      {"less than", kWindows, L"r<1>.txt", false},
      {"greater than", kWindows, L"r>1.txt", false},
      {"bar", kWindows, L"x|y.txt", false},
      {"quotes", kWindows, L"say \"hi\".txt", false},
      {"wildcards", kWindows, L"c?d*.txt", false},
      {"a control character", kWindows, L"tab\tx", false},
      {"the last control character", kWindows, std::wstring(L"a") + wchar_t{31}, false},
      {"all of them on Linux", kPosix, L"r<1>|\"?*\t.txt", true},
      {"255 bytes", kPosix, std::wstring(255, L'n'), true},
      {"256 bytes", kPosix, std::wstring(256, L'n'), false},
      // Two bytes each in UTF-8, one UTF-16 unit.
      {"128 two-byte characters on Linux", kPosix, std::wstring(128, L'\u00e9'), false},
      {"the same under the Windows rules", kWindows, std::wstring(128, L'\u00e9'), true},
      {"255 units", kWindows, std::wstring(255, L'n'), true},
      {"256 units", kWindows, std::wstring(256, L'n'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TakesName(c.limits, c.name), c.taken);
  }
}

// The first refusal stops the package, with the cause that the file system would have given;
// a package that nothing refuses passes. Names are compared as the file system compares them.
TEST(Refusals, WhatRefusesAPackage) {
  struct Case {
    const char* what;
    PlannedNames planned;
    std::map<std::wstring, OldFile> old_files;
    std::map<std::wstring, FolderAccess> folders;
    std::optional<std::errc> refused;
    bool folds_case = false;
  };
  const std::vector<Case> cases = {
      {"nothing", {.files = {L"a", L"sub/b"}, .folders = {L"sub"}}, {}, {}, std::nullopt},
      {"a name", {.files = {L"a", L"sub/c?d"}}, {}, {}, std::errc::invalid_argument},
      {"a folder's name", {.files = {L"a|b/c"}}, {}, {}, std::errc::invalid_argument},
      {"a folder entry's name", {.folders = {L"a<b"}}, {}, {}, std::errc::invalid_argument},
      {"a long name", {.files = {std::wstring(256, L'n')}}, {}, {}, std::errc::filename_too_long},
      {"a folder at a file's name",
       {.files = {L"a", L"sub/b"}},
       {{L"/t/sub/b", OldFile::kFolder}},
       {},
       std::errc::is_a_directory},
      {"an immutable old file",
       {.files = {L"a", L"b"}},
       {{L"/t/b", OldFile::kFixed}},
       {},
       std::errc::operation_not_permitted},
      {"a mounted or held old file",
       {.files = {L"a", L"b"}},
       {{L"/t/b", OldFile::kBusy}},
       {},
       std::errc::device_or_resource_busy},
      {"a file, then a folder of its name",
       {.files = {L"a", L"lib", L"lib/z.so"}},
       {},
       {},
       std::errc::is_a_directory},
      {"a folder, then a file of its name",
       {.files = {L"lib/deeper/z.so", L"lib"}},
       {},
       {},
       std::errc::is_a_directory},
      {"a folder entry and a file of its name",
       {.files = {L"lib"}, .folders = {L"lib"}},
       {},
       {},
       std::errc::is_a_directory},
      {"names that differ in case, where the file system folds them",
       {.files = {L"README", L"readme/x"}},
       {},
       {},
       std::errc::is_a_directory,
       true},
      {"the same where it does not", {.files = {L"README", L"readme/x"}}, {}, {}, std::nullopt},
      {"a folder entry at a file",
       {.files = {L"b"}, .folders = {L"a.txt"}},
       {},
       {{L"/t/a.txt", FolderAccess::kNoFolder}},
       std::errc::not_a_directory},
      {"a folder entry inside a file",
       {.folders = {L"a.txt/sub"}},
       {},
       {{L"/t/a.txt", FolderAccess::kNoFolder}},
       std::errc::not_a_directory},
      {"a file in a folder at a link that leads nowhere",
       {.files = {L"a", L"plugins/p"}},
       {},
       {{L"/t/plugins", FolderAccess::kNoFolder}},
       std::errc::not_a_directory},
      {"a new file in an append-only folder",
       {.files = {L"a", L"sub/new"}},
       {},
       {{L"/t/sub", FolderAccess::kNoMoves}},
       std::errc::operation_not_permitted},
      {"a folder made in an append-only folder",
       {.files = {L"sub/new/b"}},
       {},
       {{L"/t/sub", FolderAccess::kNoMoves}, {L"/t/sub/new", FolderAccess::kMissing}},
       std::nullopt},
      {"a folder written into",
       {.files = {L"a", L"plugins/p"}},
       {},
       {{L"/t/plugins", FolderAccess::kRefused}},
       std::errc::permission_denied},
      {"a folder made inside one",
       {.files = {L"plugins/new/deeper/p"}},
       {},
       {{L"/t/plugins", FolderAccess::kRefused},
        {L"/t/plugins/new", FolderAccess::kMissing},
        {L"/t/plugins/new/deeper", FolderAccess::kMissing}},
       std::errc::permission_denied},
      {"a folder entry made inside one",
       {.folders = {L"plugins/new"}},
       {},
       {{L"/t/plugins", FolderAccess::kRefused}, {L"/t/plugins/new", FolderAccess::kMissing}},
       std::errc::permission_denied},
      {"a folder entry that is there, with nothing written into it",
       {.files = {L"a"}, .folders = {L"plugins"}},
       {},
       {{L"/t/plugins", FolderAccess::kRefused}},
       std::nullopt},
      {"missing folders up to the extraction folder",
       {.files = {L"new/deeper/p"}},
       {},
       {{L"/t/new", FolderAccess::kMissing}, {L"/t/new/deeper", FolderAccess::kMissing}},
       std::nullopt},
      // The update made it; where it could not, the first file fails with nothing touched.
      {"a missing extraction folder",
       {.files = {L"a"}},
       {},
       {{L"/t", FolderAccess::kMissing}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFiles files;
    files.old_file_kinds = c.old_files;
    files.folders = c.folders;
    NameLimits limits = kWindows;
    limits.folds_case = c.folds_case;
    try {
      CheckRefusals(files, limits, c.planned);
      EXPECT_FALSE(c.refused);
    } catch (const std::system_error& e) {
      ASSERT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.code(), std::make_error_code(*c.refused)) << e.what();
    }
    EXPECT_TRUE(files.steps.empty());
  }
}

// The quiet path's cost: one look at each folder, however many files share it, one at each file
// entry's final name (a name written twice is looked at twice: the package's names are not held),
// and none at what lies inside a folder that is not there yet.
TEST(Refusals, OneLookPerFileAndFolder) {
  RecordingFiles files;
  files.folders = {{L"/t/new", FolderAccess::kMissing}};
  CheckRefusals(files, kPosix,
                {.files = {L"a", L"sub/b", L"sub/c", L"a", L"sub/b", L"new/d", L"new/deeper/e"},
                 .folders = {L"sub", L"new/deeper"}});
  EXPECT_EQ(files.looks,
            (std::vector<std::string>{"AccessTo /t", "AccessTo /t/sub", "AccessTo /t/new",
                                      "OldFileAt /t/a", "OldFileAt /t/sub/b", "OldFileAt /t/sub/c",
                                      "OldFileAt /t/a", "OldFileAt /t/sub/b"}));
}

// A relative path of `length` characters `c`, in folders of nine and a last name of one to ten.
std::wstring PathOfLength(std::size_t length, wchar_t c = L'x') {
  std::wstring path;
  while (length - path.size() > 10) path += std::wstring(9, c) + L'/';
  return path + std::wstring(length - path.size(), c);
}

// A path longer than the system takes, in its unit (UTF-8 bytes on Linux), is refused before
// anything is looked at, the temporary name beside a file counted: ".<name>.<16 hex digits>.tmp"
// is 22 characters longer than a short name. Under "/t/" a file's path of 4,070 characters makes
// a temporary path of 4,095, the most that Linux takes beside the terminating NUL.
TEST(Refusals, PathsLongerThanTheSystemTakes) {
  constexpr NameLimits kLinux{.rules = NameRules::kPosix, .longest = 255, .longest_path = 4095};
  struct Case {
    const char* what;
    PlannedNames planned;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a file whose temporary path fits", {.files = {PathOfLength(4070)}}, false},
      {"one more character", {.files = {PathOfLength(4071)}}, true},
      {"a folder entry, which has no temporary file", {.folders = {PathOfLength(4092)}}, false},
      {"a folder entry one longer", {.folders = {PathOfLength(4093)}}, true},
      // Two bytes each in UTF-8: 6,000 bytes.
      {"fewer characters than bytes", {.files = {PathOfLength(3000, L'\u00e9')}}, true},
      {"4,000 folders deep", {.files = {PathOfLength(40000)}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFiles files;
    try {
      CheckRefusals(files, kLinux, c.planned);
      EXPECT_FALSE(c.refused);
    } catch (const std::system_error& e) {
      ASSERT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.code(), std::make_error_code(std::errc::filename_too_long)) << e.what();
      EXPECT_TRUE(files.looks.empty());
    }
  }
}

}  // namespace
}  // namespace vandrel::files
