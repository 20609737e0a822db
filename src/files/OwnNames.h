#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::files {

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

}  // namespace vandrel::files
