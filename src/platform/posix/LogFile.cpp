#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/posix/Posix.h"
#include "platform/posix/ScopedFd.h"

namespace vandrel::posix {
namespace {

class LogFile : public platform::LogFile {
 public:
  explicit LogFile(ScopedFd fd) : fd_(std::move(fd)) {}
  void Write(std::string_view bytes) override {
    [[maybe_unused]] ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
  }
  void Flush() override { ::fsync(fd_.get()); }

 private:
  ScopedFd fd_;
};

std::string HomeFolder() {
  std::string home = AbsolutePathFromEnvironment("HOME");
  if (!home.empty()) return home;
  const passwd* entry = ::getpwuid(::getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') return entry->pw_dir;
  return {};
}

}  // namespace

std::tm LogPlatform::LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

std::wstring LogPlatform::AppDataFolder() {
  std::string folder = AbsolutePathFromEnvironment("XDG_DATA_HOME");
  if (folder.empty()) {
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    folder = home + "/.local/share";
  }
  return WidePath(folder);
}

void LogPlatform::CreateFolderChain(const std::wstring& folder) {
  // Private to the user, as the XDG rules ask of the folders made in $XDG_DATA_HOME.
  MakeFolderChain(NativePath(folder), 0700);
}

platform::LogPathKind LogPlatform::QueryPath(const std::wstring& path) {
  struct stat info;
  if (::stat(NativePath(path).c_str(), &info) != 0) return platform::LogPathKind::kNothing;
  return S_ISDIR(info.st_mode) ? platform::LogPathKind::kPlainFolder
                               : platform::LogPathKind::kOther;
}

std::unique_ptr<platform::LogFile> LogPlatform::Open(const std::wstring& path,
                                                     platform::LogOpenForm form) {
  const std::string native = NativePath(path);
  constexpr int kAppend = O_WRONLY | O_APPEND | O_CLOEXEC;
  ScopedFd fd;
  if (form == platform::LogOpenForm::kCreateNew) {
    fd.reset(::open(native.c_str(), kAppend | O_CREAT | O_EXCL, 0644));
    // Another writer created the file since the query: append to it. Linux has no exclusive
    // open, so there is no reason to lose the line.
    if (!fd && errno == EEXIST) fd.reset(::open(native.c_str(), kAppend));
  } else {
    fd.reset(::open(native.c_str(), kAppend));
  }
  if (!fd) return nullptr;
  return std::make_unique<LogFile>(std::move(fd));
}

}  // namespace vandrel::posix
