#pragma once

#include <string>

namespace vandrel::win32 {

// The path made absolute against the current directory and cleaned up as Windows cleans up a
// path it is given: "/" read as "\", "." and ".." resolved, trailing dots and spaces dropped.
// Empty when Windows cannot make it absolute.
std::wstring FullPath(const std::wstring& path);

// The extended-length form of a path ("\\?\C:\..." or "\\?\UNC\server\share\..."): the only
// form that reaches past MAX_PATH (260 characters, 248 for a folder) where the system has not
// switched long paths on, which is the default, and an application's install tree nests deeper
// than that. Windows cleans up nothing in this form (trailing dots and spaces, device names,
// "/", "." and ".." all stay as they are), so the path is cleaned up by FullPath first, and
// whatever is joined to it must be clean already. A path already in that form or naming a
// device ("\\.\") is kept as it is, and so is one that cannot be made absolute.
std::wstring ExtendedLengthPath(const std::wstring& path);

}  // namespace vandrel::win32
