#include <ctime>

#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Win32.h"
#include "platform/win32/Windows.h"

namespace vandrel::win32 {
namespace {

class LogFile : public platform::LogFile {
 public:
  explicit LogFile(ScopedFileHandle file) : file_(std::move(file)) {}
  void Write(std::string_view bytes) override {
    DWORD written = 0;
    ::WriteFile(file_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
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
                                                     platform::LogOpenForm form) {
  // No sharing: while one writer holds the file, nobody else's bytes can land in its line.
  const bool create = form == platform::LogOpenForm::kCreateNew;
  ScopedFileHandle file(::CreateFileW(path.c_str(), create ? GENERIC_WRITE : FILE_APPEND_DATA, 0,
                                      nullptr, create ? CREATE_NEW : OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return nullptr;
  return std::make_unique<LogFile>(std::move(file));
}

}  // namespace vandrel::win32
