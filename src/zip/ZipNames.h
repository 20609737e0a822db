#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/FileSystem.h"
#include "zip/ZipFormat.h"

namespace vandrel::zip {

// Bytes in code page 437, the OEM code page of the DOS tools that wrote most archives whose
// names carry no UTF-8 flag.
std::wstring WideFromCp437(std::string_view bytes);

// The entry's name as its writer meant it: UTF-8 when the entry carries the UTF-8 flag, else
// the UTF-8 name of Info-ZIP's Unicode path field when that field's CRC matches the stored
// name, else the stored name in the OEM code page.
std::wstring DecodeEntryName(const CentralEntry& entry, files::FileSystem& files);

// Where an entry named `name` lands below the extraction folder, resolved as the file system
// will resolve it: slashes and backslashes both separate parts, leading separators and a drive
// letter before the first part are dropped, "." and ".." are resolved, and under the Windows
// rules the trailing dots and spaces of each part are dropped. The parts joined by `separator`
// (empty for the folder itself), or nothing when the name must not be written: it leads out of
// the folder, holds a NUL, or under the Windows rules names a device or an alternate data
// stream.
std::optional<std::wstring> ResolveEntryPath(std::wstring_view name, files::NameRules rules,
                                             wchar_t separator);

}  // namespace vandrel::zip
