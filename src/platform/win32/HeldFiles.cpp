#include "platform/win32/HeldFiles.h"

#include <cstddef>
#include <cstring>

#include "files/OwnNames.h"
#include "platform/win32/ScopedHandle.h"
#include "zip/ZipNames.h"

namespace vandrel::win32 {
namespace {

DWORD Result(BOOL succeeded) { return succeeded ? ERROR_SUCCESS : ::GetLastError(); }

// A file in use as an image (a running program, a loaded DLL) can be renamed but neither
// replaced nor deleted; one held open with FILE_SHARE_DELETE can be renamed too. So the old file
// is renamed aside, the new one takes its name, and the old one goes when it can. Should the new
// one not move in, the old one moves back, so that the final name is not left empty.
DWORD MoveAsideAndIn(const std::wstring& temporary, const std::wstring& final,
                     UniqueNumbers& numbers, DWORD flags) {
  std::wstring aside;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kNameAttempts && NameTaken(error); ++attempt) {
    aside = files::AsidePathFor(final, L'\\', numbers.Next());
    error = Result(FileMoveCalls().move_file_ex(final.c_str(), aside.c_str(), flags));
  }
  if (error != ERROR_SUCCESS) return error;
  error = Result(FileMoveCalls().move_file_ex(temporary.c_str(), final.c_str(), flags));
  if (error != ERROR_SUCCESS) {
    FileMoveCalls().move_file_ex(aside.c_str(), final.c_str(), flags);
    return error;
  }
  // While its program still runs this fails, and a later update's sweep removes it. A read-only
  // old file was renamed aside as it is (Windows renames one, but refuses to replace or delete
  // it), and has its attribute taken off here to go.
  RemoveLeftover(aside);
  return ERROR_SUCCESS;
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsReadOnlyFile(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
         !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// FileRenameInfoEx, and the flags that FILE_RENAME_INFO holds for it where FileRenameInfo reads
// the BOOLEAN ReplaceIfExists, as the reference documents them (mingw-w64's headers in Debian 12
// declare the class only for a later Windows than the helper's, and the second flag not at all):
//   FILE_RENAME_FLAG_REPLACE_IF_EXISTS     0x1   a file at the new name is replaced
//   FILE_RENAME_IGNORE_READONLY_ATTRIBUTE  0x40  ... also a read-only one (Windows 10 1809 and
//                                                later)
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenameIgnoreReadOnlyAttribute = 0x40;

// Whether `error`, from a rename with FileRenameInfoEx, says that the system or the file system
// has no such rename: Wine 8 and Windows before 10 1709 refuse the class, Windows 10 before 1809
// the flag (ERROR_INVALID_PARAMETER); a file system without it answers ERROR_INVALID_FUNCTION or
// ERROR_NOT_SUPPORTED.
bool NoRenameEx(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED;
}

// Replaces the read-only file at `final` as it is, its attribute untouched: the temporary file
// renamed through a handle of its own with FileRenameInfoEx, opened with FILE_FLAG_WRITE_THROUGH
// for a durable move (whose folder is flushed after it, as after every durable move).
DWORD RenameOverReadOnly(const std::wstring& temporary, const std::wstring& final,
                         bool write_through) {
  const ScopedFileHandle file(::CreateFileW(temporary.c_str(), DELETE | SYNCHRONIZE,
                                            FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            write_through ? FILE_FLAG_WRITE_THROUGH : 0, nullptr));
  if (!file) return ::GetLastError();
  return RenameByHandle(file.get(), final, kFileRenameInfoEx,
                        kRenameReplaceIfExists | kRenameIgnoreReadOnlyAttribute);
}

// Runs `act` (ERROR_SUCCESS or the error) on the read-only file at `path` with its attribute
// taken off right before, and put back on at once should `act` fail: a helper killed meanwhile
// leaves the file writable for that instant only, not for a wait of seconds.
template <typename Act>
DWORD WithoutReadOnly(const std::wstring& path, DWORD attributes, Act act) {
  if (!::SetFileAttributesW(path.c_str(), WritableAttributes(attributes))) return ::GetLastError();
  const DWORD error = act();
  if (error != ERROR_SUCCESS) ::SetFileAttributesW(path.c_str(), SettableAttributes(attributes));
  return error;
}

// One try at moving `temporary` over `final`. Windows refuses to move a file over a read-only
// one (ERROR_ACCESS_DENIED); refused, a read-only old file locked out every later update (a
// read-only package, or an entry with the read-only attribute, gives one). Where the system
// cannot replace it as it is, its attribute comes off for the move alone.
DWORD MoveOnce(const std::wstring& temporary, const std::wstring& final, UniqueNumbers& numbers,
               bool write_through) {
  const DWORD flags = write_through ? MOVEFILE_WRITE_THROUGH : 0;
  const auto replace = [&] {
    return Result(FileMoveCalls().move_file_ex(temporary.c_str(), final.c_str(),
                                               MOVEFILE_REPLACE_EXISTING | flags));
  };
  const DWORD attributes = ::GetFileAttributesW(final.c_str());
  DWORD error = ERROR_SUCCESS;
  if (!IsReadOnlyFile(attributes)) {
    error = replace();
  } else {
    error = RenameOverReadOnly(temporary, final, write_through);
    if (NoRenameEx(error)) error = WithoutReadOnly(final, attributes, replace);
  }
  // Access denied to a file: most likely an image in use, or a file held open.
  if (error != ERROR_ACCESS_DENIED || !IsFile(final)) return error;
  return MoveAsideAndIn(temporary, final, numbers, flags);
}

}  // namespace

bool NameTaken(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

std::uint64_t UniqueNumbers::Next() {
  const std::uint64_t process = ::GetCurrentProcessId();
  const std::uint64_t ticks = ::GetTickCount() & 0xffff;
  return process << 32 | ticks << 16 | (count_++ & 0xffff);
}

bool IsHeld(DWORD error, const std::wstring& path) {
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return true;
  if (error != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A file whose deletion is pending until its last holder lets go cannot even be looked at.
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsReadOnly(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

MoveCalls& FileMoveCalls() {
  static MoveCalls calls{::MoveFileExW, ::SetFileInformationByHandle};
  return calls;
}

// FILE_RENAME_INFO with the new path, NUL-terminated as some of the system's paths read it, and
// its length in bytes without the NUL. FileRenameInfoEx reads a DWORD of flags where
// FileRenameInfo reads the BOOLEAN ReplaceIfExists, which is its low byte.
DWORD RenameByHandle(HANDLE file, const std::wstring& to, FILE_INFO_BY_HANDLE_CLASS info_class,
                     DWORD flags) {
  static_assert(offsetof(FILE_RENAME_INFO, RootDirectory) >= sizeof(DWORD));
  const std::size_t name_bytes = to.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes +
                                sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  std::memcpy(buffer.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, to.c_str(), name_bytes + sizeof(wchar_t));
  return Result(FileMoveCalls().set_file_information_by_handle(file, info_class, info,
                                                               static_cast<DWORD>(buffer.size())));
}

DWORD SettableAttributes(DWORD attributes) {
  return attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
}

DWORD WritableAttributes(DWORD attributes) {
  const DWORD writable = SettableAttributes(attributes) & ~FILE_ATTRIBUTE_READONLY;
  return writable ? writable : FILE_ATTRIBUTE_NORMAL;
}

DWORD MoveIntoPlace(const std::wstring& temporary, const std::wstring& final,
                    UniqueNumbers& numbers, files::HeldFileBudget& budget, bool write_through) {
  return WhileHeld(budget, final,
                   [&] { return MoveOnce(temporary, final, numbers, write_through); });
}

std::wstring CopyBeside(const std::wstring& from, const std::wstring& to, UniqueNumbers& numbers,
                        files::HeldFileBudget& budget) {
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kNameAttempts && NameTaken(error); ++attempt) {
    const std::wstring temporary = files::TemporaryPathFor(to, L'\\', numbers.Next());
    // Held is a sharing or lock violation, from the package: access denied is the folder's
    // rights, as nothing is at the temporary name yet, and not worth waiting for.
    error = WhileHeld(budget, temporary, [&] {
      const DWORD copied = Result(::CopyFileW(from.c_str(), temporary.c_str(), TRUE));
      // A copy cut short (a full disk, a read error) is not left behind; a name that was taken
      // belongs to someone else.
      if (copied != ERROR_SUCCESS && !NameTaken(copied)) RemoveLeftover(temporary);
      return copied;
    });
    if (error == ERROR_SUCCESS) return temporary;
  }
  return std::wstring();
}

bool DeleteHeldFile(const std::wstring& path, files::HeldFileBudget& budget) {
  const auto remove = [&] { return Result(::DeleteFileW(path.c_str())); };
  const auto attempt = [&] {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return IsReadOnlyFile(attributes) ? WithoutReadOnly(path, attributes, remove) : remove();
  };
  return WhileHeld(budget, path, attempt) == ERROR_SUCCESS;
}

std::vector<std::wstring> ListFiles(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  ScopedFindHandle search(::FindFirstFileExW((folder.empty() ? L"*" : folder + L"\\*").c_str(),
                                             FindExInfoBasic, &found, FindExSearchNameMatch,
                                             nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!search) return names;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    names.emplace_back(found.cFileName);
  } while (::FindNextFileW(search.get(), &found));
  return names;
}

// A read-only file that stays (an old program that still runs, moved aside) keeps its attribute.
void RemoveLeftover(const std::wstring& path) {
  if (::DeleteFileW(path.c_str()) || ::GetLastError() != ERROR_ACCESS_DENIED) return;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (!IsReadOnlyFile(attributes)) return;
  WithoutReadOnly(path, attributes, [&] { return Result(::DeleteFileW(path.c_str())); });
}

}  // namespace vandrel::win32
