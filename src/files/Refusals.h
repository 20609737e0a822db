#pragma once

#include <string>
#include <vector>

#include "files/FileSystem.h"

namespace vandrel::files {

// What a package writes under its extraction folder, as the reader will write it: the paths of
// its files and of its folder entries, relative to that folder, resolved by the rules of the
// target's file system (FileSystem::NamesIn) and joined by the platform's separator.
struct PlannedNames {
  std::vector<std::wstring> files;
  std::vector<std::wstring> folders;
};

// Whether the file system takes `part` as the name of a file or folder: not longer than it
// allows and, under the Windows rules, none of the characters that Windows refuses in a name
// (< > : " | ? * and the control characters 1 to 31).
bool TakesName(const NameLimits& limits, std::wstring_view part);

// Before the first file of a package is written under `base`, whose file system takes the names
// that `limits` says (FileSystem::NamesIn): throws std::system_error, naming
// what refuses it, when the file system would refuse one of its files half way, as it stops a
// package on a full disk. A name that the target's file system does not take; an old file at a
// file's final name that cannot be replaced (a folder, or on Linux an immutable or append-only
// file); a folder that the package writes into, or the nearest one that is there of a folder
// that it makes, that this user may not write into (or that is no folder).
void CheckRefusals(FileSystem& files, const std::wstring& base, wchar_t separator,
                   const NameLimits& limits, const PlannedNames& planned);

}  // namespace vandrel::files
