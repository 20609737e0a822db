#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/posix/Posix.h"
#include "platform/posix/ScopedFd.h"

namespace vandrel::posix {
namespace {

// What another writer (the main application, or this process's other thread) may append
// between the size we read and our write: ordinary lines are around a hundred bytes, so a page
// covers dozens of them.
constexpr off_t kReserveForOthers = 4096;

class LogFile : public platform::LogFile {
 public:
  explicit LogFile(ScopedFd fd) : fd_(std::move(fd)) {}

  // A line lands whole or not at all. A write cut short by a full disk would leave a piece of a
  // line that the next line is glued onto ("- 202- 2026-12-17 ..." was seen on a full tmpfs), so
  // the space is reserved first, past the file's end, and the line is dropped when it cannot be.
  void Write(std::string_view bytes) override {
    if (!Reserve(static_cast<off_t>(bytes.size()))) return;
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written > 0 && static_cast<std::size_t>(written) < bytes.size()) BlankPiece(written);
  }
  void Flush() override { ::fsync(fd_.get()); }

 private:
  // Reserves the line's bytes past the file's end (KEEP_SIZE: the size, which readers see, does
  // not change). The end may move before our write lands: another writer's line appended in
  // between uses up the start of the reserve, so the reserve asked for first is the line and a
  // page for others. On a full disk that page may not be there where the line still fits (a
  // 53-byte log on a full tmpfs, whose last page had room for the whole run, gained no line),
  // so the line alone is reserved next; a line of another writer's that lands in between then
  // makes our write come up short, and it is blanked below. The line is dropped only when even
  // its own bytes cannot be reserved. A file system that cannot reserve (EOPNOTSUPP: ext2, ext4
  // without extents) gets the write unreserved; a short write there is blanked below too.
  bool Reserve(off_t length) {
    struct stat info;
    if (::fstat(fd_.get(), &info) != 0) return false;
    if (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, info.st_size, length + kReserveForOthers) == 0)
      return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
    return ::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, info.st_size, length) == 0;
  }

  // The write came up short: the file ends, or ended, in the first `length` bytes of our line,
  // and the next line would be glued onto them. Cutting the file back to where our line began
  // would be wrong: with O_APPEND another writer may already have appended its line after the
  // piece, and cutting would take that line too; finding first that nothing follows and then
  // cutting leaves a gap for exactly that. Overwriting the piece's own bytes is safe: nobody else
  // writes them, and no new space is needed. It becomes a blank line (spaces, then CR LF), which
  // the next line cannot glue onto and which no reader takes for a line of the log.
  void BlankPiece(ssize_t length) {
    const off_t piece_end = ::lseek(fd_.get(), 0, SEEK_CUR);
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    // pwrite on an O_APPEND descriptor appends on Linux, wherever it is told to write.
    if (piece_end < length || flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_APPEND) != 0)
      return;
    std::string blank(static_cast<std::size_t>(length), ' ');
    blank.back() = '\n';
    if (length >= 2) blank[blank.size() - 2] = '\r';
    [[maybe_unused]] ssize_t done =
        ::pwrite(fd_.get(), blank.data(), blank.size(), piece_end - length);
  }

  ScopedFd fd_;
};

}  // namespace

std::string HomeFolder() {
  std::string home = AbsolutePathFromEnvironment("HOME");
  if (!home.empty()) return home;
  const passwd* entry = ::getpwuid(::getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') return entry->pw_dir;
  return {};
}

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
                                                     platform::LogOpenForm form,
                                                     std::wstring& why) {
  const std::string native = NativePath(path);
  // O_NONBLOCK: a FIFO at the log path would block the open until a reader came, for ever at
  // the helper's first line (seen). It has no effect on a regular file's writes, and it is taken
  // off below all the same. O_NOFOLLOW: a link at the log's name is not followed; in a log
  // folder that another user could write in (an $XDG_DATA_HOME in a shared place), a link there
  // had the helper append to the user's notes.txt.
  constexpr int kAppend = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  ScopedFd fd;
  if (form == platform::LogOpenForm::kCreateNew) {
    // Private, like its folders: the log tells the outcome of the user's updates.
    fd.reset(::open(native.c_str(), kAppend | O_CREAT | O_EXCL, 0600));
    // Another writer created the file since the query: append to it. Linux has no exclusive
    // open, so there is no reason to lose the line.
    if (!fd && errno == EEXIST) fd.reset(::open(native.c_str(), kAppend));
  } else {
    fd.reset(::open(native.c_str(), kAppend));
  }
  if (!fd) {
    why = errno == ELOOP ? L"it is a symbolic link" : WidePath(std::strerror(errno));
    return nullptr;
  }
  // The log is a regular file of the user's own; a FIFO, a device or a socket is a file that
  // cannot be opened. Another user's file is not written either, even where its mode would let
  // us: its owner could read our outcome lines and forge them (seen with a file of mode 666
  // that another user had put at the log's name). Nor is one of ours that anyone may write in.
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    why = WidePath(std::strerror(errno));
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    why = L"it is not a regular file";
    return nullptr;
  }
  if (info.st_uid != ::getuid()) {
    why = L"it is owned by user " + std::to_wstring(info.st_uid) + L", not by user " +
          std::to_wstring(::getuid());
    return nullptr;
  }
  if ((info.st_mode & S_IWOTH) != 0) {
    why = L"every user may write in it";
    return nullptr;
  }
  if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) {
    why = WidePath(std::strerror(errno));
    return nullptr;
  }
  return std::make_unique<LogFile>(std::move(fd));
}

void LogPlatform::TellLost(const std::wstring& text) {
  std::fprintf(stderr, "%s\n", NativePath(text).c_str());
}

}  // namespace vandrel::posix
