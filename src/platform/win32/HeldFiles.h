#pragma once

// Replacing and removing files that someone else may hold for a moment, for the bodies of the
// ZIP reader's file system and of the install worker. Windows refuses to replace, rename or
// delete a file that another process has open without sharing it for deletion, and to replace
// or delete a program or DLL that runs: its image stays mapped, and such a file can only be
// renamed.

#include <string>
#include <vector>

#include "files/HeldFileBudget.h"
#include "platform/win32/UniqueNumbers.h"
#include "platform/win32/Windows.h"

namespace vandrel::win32 {

// The helper's own names are unique but for a leftover or a name planted in their way: one
// taken is passed over for the next number, as many times as this.
constexpr int kNameAttempts = 64;
bool NameTaken(DWORD error);

// Whether `error`, from an operation on the file at `path`, means that someone else holds that
// file for now: a sharing or lock violation, or access denied to a file that is there and is not
// a folder (a file held open or mapped, or one whose deletion waits for its last holder). The
// read-only attribute, which refuses a move over a file and its deletion, is seen to by the
// operations that wait on a file that is there (MoveIntoPlace, DeleteHeldFile), so that access
// denied to a read-only file is a holder as to any other.
bool IsHeld(DWORD error, const std::wstring& path);

// Runs `attempt`, which gives ERROR_SUCCESS or the error, again while the file at `path` is held
// and the budget lasts.
template <typename Attempt>
DWORD WhileHeld(files::HeldFileBudget& budget, const std::wstring& path, Attempt attempt) {
  return budget.Run(attempt, [&](DWORD error) { return IsHeld(error, path); });
}

bool IsReadOnly(const std::wstring& path);

// The calls that move a file over its final name, or the stand-ins that a test puts in their
// place (and puts these back when it is done). Wine 8 replaces a read-only file where Windows
// refuses to (ERROR_ACCESS_DENIED), and has no FileRenameInfoEx (SetFileInformationByHandle
// answers ERROR_INVALID_PARAMETER, NtSetInformationFile STATUS_NOT_IMPLEMENTED for
// FileRenameInformationEx): neither Windows' refusal nor the rename that ignores the attribute
// happens there with the system's own calls.
struct MoveCalls {
  BOOL(WINAPI* move_file_ex)(LPCWSTR from, LPCWSTR to, DWORD flags);
  BOOL(WINAPI* set_file_information_by_handle)
  (HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info, DWORD size);
};

// The calls in use: MoveFileExW and SetFileInformationByHandle, until a test sets others.
MoveCalls& FileMoveCalls();

// Renames the open file (opened with the right to delete it) to `to` through its handle, with
// FileRenameInfo, whose `flags` is ReplaceIfExists (TRUE or FALSE), or FileRenameInfoEx and its
// flags. ERROR_SUCCESS or the error.
DWORD RenameByHandle(HANDLE file, const std::wstring& to, FILE_INFO_BY_HANDLE_CLASS info_class,
                     DWORD flags);

// Of the attributes that GetFileAttributesW tells, those that SetFileAttributesW (or
// SetFileInformationByHandle) can give a file again: read-only, hidden, system, archive,
// temporary, offline, not content-indexed. Compression, encryption and sparseness stay as they
// are, and a folder stays a folder.
DWORD SettableAttributes(DWORD attributes);

// The settable attributes without read-only, as SetFileAttributesW takes them: "normal" for none.
DWORD WritableAttributes(DWORD attributes);

// Moves the finished file `temporary` over `final`, in the same folder. A read-only file at
// `final` is replaced too, as rename() replaces one on Linux, and keeps its attribute until it
// is: Windows 10 1809 and later replace it as it is; elsewhere the attribute comes off right
// before each move, and back on at once should the move fail. A file that is in use there is
// moved aside first (see files::AsidePathFor), read-only or not, and removed once the new file
// is in place, or left for a later update's sweep while it still runs; should the new file not
// move in, the old one moves back, and keeps its attribute wherever it stays. Held files are
// waited out within the budget. With `write_through`, each move returns only once it is on the disk
// (MOVEFILE_WRITE_THROUGH). ERROR_SUCCESS, or the error; either way `final` names a whole file,
// the old one or the new one, and on failure `temporary` is still there.
DWORD MoveIntoPlace(const std::wstring& temporary, const std::wstring& final,
                    UniqueNumbers& numbers, files::HeldFileBudget& budget, bool write_through);

// Copies `from` to a new temporary file beside `to` (see files::TemporaryPathFor), waiting out a
// held `from`. The temporary file's path, or empty when the copy failed (nothing is left then).
std::wstring CopyBeside(const std::wstring& from, const std::wstring& to, UniqueNumbers& numbers,
                        files::HeldFileBudget& budget);

// Deletes the file, waiting out its holder within the budget. A read-only file goes too, as
// unlink() removes one on Linux: Windows refuses to delete it (ERROR_ACCESS_DENIED) while it is
// read-only, so the attribute comes off right before each try, and back on at once should the
// file stay.
bool DeleteHeldFile(const std::wstring& path, files::HeldFileBudget& budget);

// The names of the files directly in `folder` (empty: the current directory), without folders
// and reparse points; none when it cannot be listed.
std::vector<std::wstring> ListFiles(const std::wstring& folder);

// Deletes one file of the helper's own, once: read-only too (a temporary file that a killed
// helper had already stamped), but not one that is in use.
void RemoveLeftover(const std::wstring& path);

}  // namespace vandrel::win32
