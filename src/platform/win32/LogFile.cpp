#include <cstdio>
#include <ctime>
#include <string>

#include "platform/Text.h"
#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Win32.h"
#include "platform/win32/Windows.h"

namespace vandrel::win32 {
namespace {

// The log's flags on every open: a link or junction at its name is opened itself, never
// followed to another file.
constexpr DWORD kLogFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

class LogFile : public platform::LogFile {
 public:
  LogFile(ScopedFileHandle file, std::wstring path, LogPlatform& platform)
      : file_(std::move(file)), path_(std::move(path)), platform_(platform) {}

  // A line lands whole or not at all: a write cut short by a full disk would leave a piece of a
  // line that the next line is glued onto (seen under Wine with the log on a full tmpfs: the log
  // ended in "- 2026-12-17 14:49:4"). Nobody else can write while the handle is open, so the
  // file's size before the write is where the line began.
  void Write(std::string_view bytes) override {
    LARGE_INTEGER line_start{};
    if (!::GetFileSizeEx(file_.get(), &line_start)) return;
    if (platform_.WriteAtEnd(file_.get(), bytes)) return;
    Mend(line_start.QuadPart);
  }
  void Flush() override {
    if (file_) ::FlushFileBuffers(file_.get());
  }

 private:
  // The write came up short. The handle may only append, which cannot cut a file, so it is
  // closed and the log opened again with the right to write its data, shared with nobody as
  // before. That right is asked for here alone: an ordinary line opens the log for appending
  // and nothing more. Between the close and the open another writer may get in: while the
  // progress dialog runs the worker is the log's only writer, but before the wait the main
  // application may still be writing its own lines. So the file is cut back to where our line
  // began only when it still ends where our piece ended; otherwise a line was appended after
  // the piece, cutting would take it too, and the piece's own bytes become a blank line
  // (spaces, then CR LF) that nothing glues onto and that no reader takes for a line. That
  // needs no new space on a full disk.
  void Mend(std::int64_t line_start) {
    LARGE_INTEGER piece_end{};
    if (!::GetFileSizeEx(file_.get(), &piece_end) || piece_end.QuadPart <= line_start) return;
    file_.reset();
    file_.reset(static_cast<HANDLE>(platform_.OpenToMend(path_)));
    LARGE_INTEGER size{};
    if (!file_ || !::GetFileSizeEx(file_.get(), &size)) return;
    LARGE_INTEGER start{};
    start.QuadPart = line_start;
    if (!::SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN)) return;
    if (size.QuadPart == piece_end.QuadPart) {
      ::SetEndOfFile(file_.get());
      return;
    }
    std::string blank(static_cast<std::size_t>(piece_end.QuadPart - line_start), ' ');
    blank.back() = '\n';
    if (blank.size() >= 2) blank[blank.size() - 2] = '\r';
    DWORD written = 0;
    ::WriteFile(file_.get(), blank.data(), static_cast<DWORD>(blank.size()), &written, nullptr);
  }

  ScopedFileHandle file_;
  std::wstring path_;
  LogPlatform& platform_;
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
  // As the log has always been opened: no sharing, so that while one writer holds the file
  // nobody else's bytes can land in its line; the existing file for appending alone (its data
  // is written only to mend a short write, see LogFile::Mend). CreateFileW itself adds the
  // right to read the opened file's attributes (the calls below need it): Wine's NtCreateFile is
  // asked for 0x00100084 for FILE_APPEND_DATA.
  const bool create = form == platform::LogOpenForm::kCreateNew;
  ScopedFileHandle file(::CreateFileW(path.c_str(), create ? GENERIC_WRITE : FILE_APPEND_DATA, 0,
                                      nullptr, create ? CREATE_NEW : OPEN_EXISTING, kLogFlags,
                                      nullptr));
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
  return std::make_unique<LogFile>(std::move(file), path, *this);
}

bool LogPlatform::WriteAtEnd(void* file, std::string_view bytes) {
  DWORD written = 0;
  return ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

void* LogPlatform::OpenToMend(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, kLogFlags,
                       nullptr);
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
