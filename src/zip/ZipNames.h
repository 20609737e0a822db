#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ZipFileSystem.h"
#include "zip/ZipFormat.h"

namespace vandrel::zip {

// Bytes in code page 437, the OEM code page of the DOS tools that wrote most archives whose
// names carry no UTF-8 flag.
std::wstring WideFromCp437(std::string_view bytes);

// The entry's name as its writer meant it: UTF-8 when the entry carries the UTF-8 flag, else
// the UTF-8 name of Info-ZIP's Unicode path field when that field's CRC matches the stored
// name, else the stored name in the OEM code page.
std::wstring DecodeEntryName(const CentralEntry& entry, platform::ZipFileSystem& files);

// Where an entry named `name` lands below the extraction folder, resolved as the file system
// will resolve it: slashes and backslashes both separate parts, leading separators and a drive
// letter before the first part are dropped, "." and ".." are resolved, and under the Windows
// rules the trailing dots and spaces of each part are dropped. The parts joined by `separator`
// (empty for the folder itself), or nothing when the name must not be written: it leads out of
// the folder, holds a NUL, or under the Windows rules names a device or an alternate data
// stream.
std::optional<std::wstring> ResolveEntryPath(std::wstring_view name, platform::ZipNameRules rules,
                                             wchar_t separator);

// The helper's own files beside a file that it writes at `path`, in the same folder, named so
// that they are plainly its own and hidden from a casual listing: ".<name>.<16 hex digits>.tmp"
// is the temporary file that an entry's bytes go to before they take the final name (in the
// same folder, so that the move is a rename within one file system); ".<name>.<16 hex
// digits>.old" is the old file moved aside when Windows would not let it be replaced (a running
// program, a loaded DLL). A long final name is cut (see KeptName), so that these names stay
// within the 255 characters (and bytes) a file name may have.
std::wstring TemporaryPathFor(const std::wstring& path, wchar_t separator, std::uint64_t unique);
std::wstring AsidePathFor(const std::wstring& path, wchar_t separator, std::uint64_t unique);

// The part of a file's name that the helper's own files beside it keep: its first 48
// characters, never half of a UTF-16 surrogate pair.
std::wstring_view KeptName(std::wstring_view name);

// Whether the file named `file_name` is one that the helper left beside the file named
// `written_name` in the same folder: exactly a dot, the kept name, a dot, 16 lower-case hex
// digits and ".tmp" or ".old". A killed helper leaves a temporary file; a program moved aside
// leaves its old file until it has ended. Nothing of any other form is the helper's.
bool IsLeftoverOf(std::wstring_view file_name, std::wstring_view written_name);

// The kept name in `file_name` when it is of the helper's own form, else nothing.
std::optional<std::wstring_view> LeftoverBase(std::wstring_view file_name);

// Removes from `folder` the helper's leftovers (see IsLeftoverOf) of the names that
// `written_there` says this update writes into it. Lists the folder once; touches no folder
// and no file of another form; a leftover that cannot be removed (a program still running from
// it) stays for a later update.
void RemoveLeftovers(platform::ZipFileSystem& files, const std::wstring& folder,
                     const std::function<bool(std::wstring_view kept_name)>& written_there);

// Removes the helper's leftovers of the one file at `path` from its folder.
void RemoveLeftoversOf(platform::ZipFileSystem& files, const std::wstring& path, wchar_t separator);

}  // namespace vandrel::zip
