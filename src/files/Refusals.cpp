#include "files/Refusals.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <string_view>
#include <system_error>

#include "files/OwnNames.h"
#include "platform/Text.h"
#include "platform/Unicode.h"

namespace vandrel::files {
namespace {

// Whether a name is longer than the file system takes, in the unit that it counts: UTF-8 bytes on
// Linux (a name that is not UTF-8 keeps its own bytes, see unicode::WideFromUtf8), UTF-16 units
// under the Windows rules, where a character beyond U+FFFF takes two.
bool TooLong(const NameLimits& limits, std::wstring_view part) {
  if (limits.rules == NameRules::kPosix) {
    // No character takes more than four bytes: most names are plainly short enough, with no
    // conversion.
    if (part.size() * 4 <= limits.longest) return false;
    return unicode::Utf8FromWide(part, unicode::LoneSurrogates::kUnescape).size() > limits.longest;
  }
  std::size_t units = 0;
  for (const wchar_t c : part) units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
  return units > limits.longest;
}

// Windows refuses these in any name, on every file system (ERROR_INVALID_NAME), and Linux's FAT
// and exFAT drivers refuse them too. A colon never gets here: the Windows rules pass a name
// with one over as an alternate data stream (see zip::ResolveEntryPath).
bool WindowsRefuses(wchar_t c) {
  if (c >= 1 && c <= 31) return true;
  return std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos;
}

// The length of `text` in the unit of the platform's paths: UTF-8 bytes on Linux, UTF-16 units
// on Windows.
std::size_t PathUnits(NameRules platform, std::wstring_view text) {
  if (platform == NameRules::kPosix) {
    return unicode::Utf8FromWide(text, unicode::LoneSurrogates::kUnescape).size();
  }
  std::size_t units = 0;
  for (const wchar_t c : text) units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
  return units;
}

[[noreturn]] void Refuse(std::errc cause, const char* what, const std::wstring& path) {
  throw std::system_error(
      std::make_error_code(cause),
      std::string(what) + ": " + unicode::Utf8FromWide(path, unicode::LoneSurrogates::kReplace));
}

// The folder of a relative path: empty for one directly in the extraction folder.
std::wstring ParentOf(const std::wstring& relative, wchar_t separator) {
  const std::size_t last = relative.rfind(separator);
  return last == std::wstring::npos ? std::wstring() : relative.substr(0, last);
}

// Whether a file or folder can be made in the folder at `path`.
void MakesIn(FolderAccess access, const std::wstring& path) {
  if (access == FolderAccess::kRefused) {
    Refuse(std::errc::permission_denied, "a folder that this user cannot write into", path);
  }
  if (access == FolderAccess::kNoFolder) {
    Refuse(std::errc::not_a_directory, "no folder at a folder's name", path);
  }
}

}  // namespace

bool TakesName(const NameLimits& limits, std::wstring_view part) {
  if (TooLong(limits, part)) return false;
  if (limits.rules == NameRules::kPosix) return true;
  for (const wchar_t c : part) {
    if (WindowsRefuses(c)) return false;
  }
  return true;
}

Refusals::Refusals(FileSystem& files, const std::wstring& base, wchar_t separator,
                   const NameLimits& limits)
    : files_(files), base_(base), separator_(separator), limits_(limits) {}

void Refusals::File(const std::wstring& relative) {
  Names(relative, true);
  // A package's files come folder by folder: the answer for the folder of the file before is
  // kept at hand rather than looked up again.
  std::wstring folder = ParentOf(relative, separator_);
  if (!last_folder_ || folder != *last_folder_) {
    NameFolders(folder);
    last_access_ = WritesInto(folder);
    // No file can land there, and a temporary file written there could not be taken away
    // again: refused before the first file is written, in either form.
    if (last_access_ == FolderAccess::kNoMoves) {
      Refuse(std::errc::operation_not_permitted, "a folder where no file may be moved",
             Path(folder));
    }
    last_folder_ = std::move(folder);
  }
  // The file would land in the folder of the same name, or the folder's files be refused: found
  // here where the folder came first, else by Replaces.
  NotAFolder(relative);
}

void Refusals::NotAFolder(const std::wstring& relative) const {
  if (folders_named_.count(Key(relative))) {
    Refuse(std::errc::is_a_directory, "one name as a file and as a folder", Path(relative));
  }
}

void Refusals::Replaces(const std::wstring& relative) {
  NotAFolder(relative);
  std::wstring folder = ParentOf(relative, separator_);
  if (!replaced_folder_ || folder != *replaced_folder_) {
    replaced_access_ = AccessTo(folder);
    replaced_folder_ = std::move(folder);
  }
  // Nothing is at a name in a folder that is not there yet: a fresh install looks at no file.
  if (replaced_access_ == FolderAccess::kMissing) return;
  // The temporary file's name is taken out of the folder by the move, new file or not.
  if (replaced_access_ == FolderAccess::kNoMoves) {
    Refuse(std::errc::operation_not_permitted, "a folder where no file may be moved",
           Path(*replaced_folder_));
  }
  const std::wstring path = Path(relative);
  switch (files_.OldFileAt(path)) {
    case OldFile::kReplaceable:
      return;
    case OldFile::kFolder:
      Refuse(std::errc::is_a_directory, "a folder at a file's name", path);
    case OldFile::kFixed:
      Refuse(std::errc::operation_not_permitted, "an old file that cannot be replaced", path);
    case OldFile::kBusy:
      Refuse(std::errc::device_or_resource_busy, "an old file that is held or mounted", path);
  }
}

void Refusals::Folder(const std::wstring& relative) {
  Names(relative, false);
  NameFolders(relative);
  if (relative.empty()) return;
  switch (AccessTo(relative)) {
    case FolderAccess::kMissing:
      WritesInto(ParentOf(relative, separator_));
      return;
    case FolderAccess::kNoFolder:
      Refuse(std::errc::not_a_directory, "no folder can be made at a folder's name",
             Path(relative));
    default:
      return;
  }
}

// Up from the folder itself: the folders above one that is named already are named too, so that
// the files of one folder cost one look.
void Refusals::NameFolders(std::wstring_view relative) {
  while (!relative.empty()) {
    if (!folders_named_.insert(Key(relative)).second) return;
    const std::size_t last = relative.rfind(separator_);
    relative = relative.substr(0, last == std::wstring_view::npos ? 0 : last);
  }
}

// Windows, FAT and exFAT compare names by a table of upper-case letters; the C library's stands
// for it. A name that folds to another on the disk but not here is still found there, where the
// old file or folder at its name is looked at. Kept in UTF-8: a key is held for every file of the
// package until its move, and wide ones took 2.4 MB for a package of 20,000 files on Linux.
std::string Refusals::Key(std::wstring_view relative) const {
  if (!limits_.folds_case) return Utf8FromWide(relative);
  std::wstring key(relative);
  for (wchar_t& c : key) {
    c = c < 0x80 ? (c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c)
                 : static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c)));
  }
  return Utf8FromWide(key);
}

// The path is looked at before its parts: a name thousands of folders deep is refused in one
// pass over it.
void Refusals::Names(const std::wstring& relative, bool file) {
  if (limits_.longest_path) {
    const NameRules platform = files_.Rules();
    const std::wstring path = Path(relative);
    // The temporary file beside a file's final name: ".<kept name>.<16 hex digits>.tmp".
    const std::size_t last = relative.rfind(separator_);
    const std::wstring_view name =
        std::wstring_view(relative).substr(last == std::wstring::npos ? 0 : last + 1);
    const std::size_t kept = KeptName(name).size();
    const std::size_t temporary = file && kept + 22 > name.size() ? kept + 22 - name.size() : 0;
    // No character takes more than four bytes: most paths are plainly short enough, with no
    // conversion.
    if ((path.size() + temporary) * 4 > *limits_.longest_path &&
        PathUnits(platform, path) + temporary > *limits_.longest_path) {
      Refuse(std::errc::filename_too_long, "a path longer than the system takes", path);
    }
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative.find(separator_, start);
    const std::wstring_view part =
        std::wstring_view(relative).substr(start, end == std::wstring::npos ? end : end - start);
    if (!TakesName(limits_, part)) {
      Refuse(TooLong(limits_, part) ? std::errc::filename_too_long : std::errc::invalid_argument,
             "a name that the file system refuses", Path(relative));
    }
    if (end == std::wstring::npos) return;
    start = end + 1;
  }
}

std::vector<std::wstring> Refusals::MissingFolders() const {
  std::vector<std::wstring> missing;
  std::vector<std::pair<const FolderTree<FolderAccess>::Node*, std::wstring>> pending{
      {&folders_.Root(), std::wstring()}};
  while (!pending.empty()) {
    auto [node, path] = std::move(pending.back());
    pending.pop_back();
    for (const auto& [name, child] : node->children) {
      std::wstring child_path = path.empty() ? name : path + separator_ + name;
      if (child->value == FolderAccess::kMissing) missing.push_back(child_path);
      pending.emplace_back(child.get(), std::move(child_path));
    }
  }
  // A folder comes after every folder above it in the walk: backwards, each comes before them.
  std::reverse(missing.begin(), missing.end());
  return missing;
}

std::wstring Refusals::Path(std::wstring_view relative) const {
  if (base_.empty()) return std::wstring(relative);
  if (relative.empty()) return base_;
  std::wstring path = base_;
  if (base_.back() != separator_) path += separator_;
  path += relative;
  return path;
}

// Each folder is looked at after the folder above it, once. A folder inside one that is not there
// is not there either, and none can be made inside what is no folder: a fresh install looks at
// the top of each new tree alone.
FolderAccess Refusals::AccessTo(const std::wstring& relative) {
  FolderTree<FolderAccess>::Node& root = folders_.Root();
  if (!root.value) root.value = files_.AccessTo(Path(std::wstring_view()));
  FolderAccess above = *root.value;
  folders_.Walk(relative, separator_, [&](FolderTree<FolderAccess>::Node& node, std::size_t end) {
    if (!node.value) {
      node.value = above == FolderAccess::kMissing || above == FolderAccess::kNoFolder
                       ? above
                       : files_.AccessTo(Path(std::wstring_view(relative).substr(0, end)));
    }
    above = *node.value;
  });
  return above;
}

// New names are made in the folder: it must take them, or be made in the nearest folder above it
// that is there. The extraction folder is as far as this looks: the update made it before the
// package was opened, and where it could not, the first file fails with nothing else touched.
FolderAccess Refusals::WritesInto(const std::wstring& relative) {
  const FolderAccess access = AccessTo(relative);
  if (access != FolderAccess::kMissing) {
    MakesIn(access, Path(relative));
    return access;
  }
  // The nearest folder above that is there, found on the way down.
  FolderAccess nearest = *folders_.Root().value;
  std::size_t nearest_end = 0;
  folders_.Walk(relative, separator_, [&](FolderTree<FolderAccess>::Node& node, std::size_t end) {
    if (*node.value == FolderAccess::kMissing) return;
    nearest = *node.value;
    nearest_end = end;
  });
  MakesIn(nearest, Path(std::wstring_view(relative).substr(0, nearest_end)));
  return access;
}

}  // namespace vandrel::files
