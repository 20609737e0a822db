#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "files/FileSystem.h"
#include "files/FolderTree.h"

namespace vandrel::files {

// Whether the file system takes `part` as the name of a file or folder: not longer than it
// allows and, under the Windows rules, none of the characters that Windows refuses in a name
// (< > : " | ? * and the control characters 1 to 31).
bool TakesName(const NameLimits& limits, std::wstring_view part);

// Before the first file of a package is written under `base`, whose file system takes the names
// that `limits` says (FileSystem::NamesIn), each of its files and folder entries is shown to this
// check, which throws std::system_error, naming what refuses it, when the file system would
// refuse one of its files half way, as it stops a package on a full disk: a name that the
// target's file system does not take, or a path longer than the system takes (the helper's
// temporary file beside a file's final name counted); one name as a file and as a folder, in the
// package or on the disk, names that differ in case alone being one where the file system folds
// them; an old file at a file's final name that cannot be replaced (see OldFile); a folder that
// the package writes into, or the nearest one that is there of a folder that it makes, that this
// user may not write into or that is no folder (see FolderAccess); a folder where a file's
// move would be refused (append-only). Paths are relative to `base`, resolved as the package's
// reader resolves them and joined by `separator`. One look at the disk for each folder, however
// many entries share it, and one for each file entry.
class Refusals {
 public:
  Refusals(FileSystem& files, const std::wstring& base, wchar_t separator,
           const NameLimits& limits);

  // A file is made in its folder, which is made first where it is not there.
  void File(const std::wstring& relative);
  // The file, once written, is moved over what is at its final name. Looked at for each file
  // once every file and folder entry has been shown (File, Folder): before the first file is
  // written where files land one by one, and after every file is written where they are all
  // written before the first move. A name that the package writes twice is looked at twice.
  void Replaces(const std::wstring& relative);

  // The folders that were not there when they were looked at, relative to `base`, each below
  // the folders above it: what an update that stops before its first move takes away again.
  std::vector<std::wstring> MissingFolders() const;
  // A folder entry's folder is made in its parent, where it is not there; one that is there
  // takes no new name, and one that cannot be made refuses only the files meant to go in it.
  void Folder(const std::wstring& relative);

 private:
  void Names(const std::wstring& relative, bool file);
  std::wstring Path(std::wstring_view relative) const;
  FolderAccess AccessTo(const std::wstring& relative);
  // The folder's own answer, once it and the folders above it that are to be made may take the
  // new names.
  FolderAccess WritesInto(const std::wstring& relative);
  // The folder and each folder above it are folders of the package: none of them may be one of
  // its files.
  void NameFolders(std::wstring_view relative);
  // Refuses a file of the package whose name is one of its folders (NameFolders). The package's
  // files are not held: a package of 20,000 files would hold them all while it is written.
  void NotAFolder(const std::wstring& relative) const;
  // A path as the file system compares names.
  std::string Key(std::wstring_view relative) const;

  FileSystem& files_;
  const std::wstring& base_;
  const wchar_t separator_;
  const NameLimits limits_;
  FolderTree<FolderAccess> folders_;
  // The package's folders (Key).
  std::unordered_set<std::string> folders_named_;
  std::optional<std::wstring> last_folder_;
  FolderAccess last_access_ = FolderAccess::kMissing;
  // The same for the folder of the file that Replaces looked at before.
  std::optional<std::wstring> replaced_folder_;
  FolderAccess replaced_access_ = FolderAccess::kMissing;
};

}  // namespace vandrel::files
