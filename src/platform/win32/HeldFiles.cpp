#include "platform/win32/HeldFiles.h"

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
    error = Result(::MoveFileExW(final.c_str(), aside.c_str(), flags));
  }
  if (error != ERROR_SUCCESS) return error;
  error = Result(::MoveFileExW(temporary.c_str(), final.c_str(), flags));
  if (error != ERROR_SUCCESS) {
    ::MoveFileExW(aside.c_str(), final.c_str(), flags);
    return error;
  }
  // While its program still runs this fails, and a later update's sweep removes it.
  ::DeleteFileW(aside.c_str());
  return ERROR_SUCCESS;
}

bool IsPlainFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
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
  return !(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
}

bool IsReadOnly(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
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
  const DWORD flags = write_through ? MOVEFILE_WRITE_THROUGH : 0;
  // Windows refuses to move a file over a read-only one with ERROR_ACCESS_DENIED. Refused, a
  // read-only target locked out every later update: a read-only package, or an entry with the
  // read-only attribute, gives one. So the attribute comes off first, as DeleteHeldFile takes it
  // off, and goes back on should the old file stay.
  const DWORD attributes = ::GetFileAttributesW(final.c_str());
  const bool read_only = attributes != INVALID_FILE_ATTRIBUTES &&
                         (attributes & FILE_ATTRIBUTE_READONLY) &&
                         !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                         ::SetFileAttributesW(final.c_str(), WritableAttributes(attributes));
  const DWORD moved = WhileHeld(budget, final, [&] {
    const DWORD error =
        Result(::MoveFileExW(temporary.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING | flags));
    // Access denied to a plain file: most likely an image in use, or a file held open.
    if (error != ERROR_ACCESS_DENIED || !IsPlainFile(final)) return error;
    return MoveAsideAndIn(temporary, final, numbers, flags);
  });
  if (moved != ERROR_SUCCESS && read_only) {
    ::SetFileAttributesW(final.c_str(), SettableAttributes(attributes));
  }
  return moved;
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
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  const bool read_only = attributes != INVALID_FILE_ATTRIBUTES &&
                         (attributes & FILE_ATTRIBUTE_READONLY) &&
                         !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                         ::SetFileAttributesW(path.c_str(), WritableAttributes(attributes));
  const bool deleted =
      WhileHeld(budget, path, [&] { return Result(::DeleteFileW(path.c_str())); }) == ERROR_SUCCESS;
  if (!deleted && read_only) ::SetFileAttributesW(path.c_str(), SettableAttributes(attributes));
  return deleted;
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

void RemoveLeftover(const std::wstring& path) {
  if (::DeleteFileW(path.c_str()) || ::GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!IsReadOnly(path)) return;
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(path.c_str());
}

}  // namespace vandrel::win32
