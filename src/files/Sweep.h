#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "files/FileSystem.h"

namespace vandrel::files {

// Removes from `folder` the helper's leftovers (see IsLeftoverOf) of the names that
// `written_there` says this update writes into it. Lists the folder once; touches no folder
// and no file of another form; a leftover that cannot be removed (a program still running from
// it) stays for a later update.
void RemoveLeftovers(files::FileSystem& files, const std::wstring& folder,
                     const std::function<bool(std::wstring_view kept_name)>& written_there);

// Removes the helper's leftovers of the one file at `path` from its folder.
void RemoveLeftoversOf(files::FileSystem& files, const std::wstring& path, wchar_t separator);

}  // namespace vandrel::files
