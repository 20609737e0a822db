#include <cstdio>
#include <ctime>
#include <string>

#include "platform/Text.h"
#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Win32.h"
#include "platform/win32/Windows.h"

namespace vandrel::win32 {
namespace {

class LogFile : public platform::LogFile {
 public:
  explicit LogFile(ScopedFileHandle file) : file_(std::move(file)) {}

  // A line lands whole or not at all: a write cut short by a full disk would leave a piece of a
  // line that the next line is glued onto (seen under Wine with the log on a full tmpfs: the log
  // ended in "- 2026-12-17 14:49:4"). The file is open for this line alone and shared with
  // nobody, so nothing else can land after the piece while the handle is open: cutting the file
  // back to where the line began undoes it exactly.
  void Write(std::string_view bytes) override {
    LARGE_INTEGER end{};
    if (!::SetFilePointerEx(file_.get(), LARGE_INTEGER{}, &end, FILE_END)) return;
    DWORD written = 0;
    if (::WriteFile(file_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                    nullptr) &&
        written == bytes.size()) {
      return;
    }
    if (::SetFilePointerEx(file_.get(), end, nullptr, FILE_BEGIN)) ::SetEndOfFile(file_.get());
  }
  void Flush() override { ::FlushFileBuffers(file_.get()); }

 private:
  ScopedFileHandle file_;
};

}  // namespace

std::tm LogPlatform::LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_s(&local, &now);
  return local;
}

std::wstring LogPlatform::AppDataFolder() {
  wchar_t folder[MAX_PATH] = {};
  PIDLIST_ABSOLUTE list = nullptr;
  ::SHGetSpecialFolderLocation(nullptr, CSIDL_APPDATA, &list);
  ScopedHandle<ItemIdListTraits> owned(list);
  ::SHGetPathFromIDListW(owned.get(), folder);
  return folder;
}

void LogPlatform::CreateFolderChain(const std::wstring& folder) {
  ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
}

platform::LogPathKind LogPlatform::QueryPath(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return platform::LogPathKind::kNothing;
  if (attributes == FILE_ATTRIBUTE_DIRECTORY) return platform::LogPathKind::kPlainFolder;
  return platform::LogPathKind::kOther;
}

std::unique_ptr<platform::LogFile> LogPlatform::Open(const std::wstring& path,
                                                     platform::LogOpenForm form,
                                                     std::wstring& why) {
  // No sharing: while one writer holds the file, nobody else's bytes can land in its line. The
  // existing file is opened for writing its data too, not for appending alone: a short write is
  // undone with SetEndOfFile, which needs that right; every line is still written at the end.
  // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction at the log's name is opened itself, never
  // followed to another file, and is no log (below); FILE_READ_ATTRIBUTES lets us ask.
  const bool create = form == platform::LogOpenForm::kCreateNew;
  const DWORD access =
      (create ? GENERIC_WRITE : FILE_APPEND_DATA | FILE_WRITE_DATA) | FILE_READ_ATTRIBUTES;
  ScopedFileHandle file(
      ::CreateFileW(path.c_str(), access, 0, nullptr, create ? CREATE_NEW : OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    why = L"error " + std::to_wstring(::GetLastError());
    return nullptr;
  }
  // The log is a file on a disk; a named pipe or a device at its path is a file that cannot be
  // opened. (Wine does not get this far with a Unix FIFO at the path: the helper ended, and the
  // FIFO got no bytes even with a reader, before this check as after it.)
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    why = L"it is not a file on a disk";
    return nullptr;
  }
  const DWORD attributes = OpenedFileAttributes(file.get());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    why = L"error " + std::to_wstring(::GetLastError());
    return nullptr;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    why = L"it is a reparse point (a link)";
    return nullptr;
  }
  return std::make_unique<LogFile>(std::move(file));
}

unsigned long LogPlatform::OpenedFileAttributes(void* file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return INVALID_FILE_ATTRIBUTES;
  return info.dwFileAttributes;
}

void LogPlatform::TellLost(const std::wstring& text) {
  std::fprintf(stderr, "%s\n", Utf8FromWide(text).c_str());
}

}  // namespace vandrel::win32
