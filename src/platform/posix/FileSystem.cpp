#include "files/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "files/OwnNames.h"
#include "platform/posix/Posix.h"
#include "platform/posix/ScopedFd.h"
#include "zip/ZipNames.h"
#include "zip/ZipReaderImpl.h"

namespace vandrel {
namespace posix {
namespace {

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Linux has no share modes: the package is opened read-only, and nothing keeps others from
// writing it meanwhile.
class PackageFile : public files::PackageFile {
 public:
  PackageFile(ScopedFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  std::uint64_t Size() const override { return size_; }

  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t got = ::pread(fd_.get(), static_cast<char*>(buffer) + done, size - done,
                                  static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) ThrowErrno("pread");
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

 private:
  ScopedFd fd_;
  std::uint64_t size_;
};

// A package, opened for reading only if it is a regular file. O_NONBLOCK keeps the open of a FIFO
// from waiting for a writer, for ever (the dialog could not be closed, and the helper kept its
// lock), and of a device from waiting for it; anything but a regular file is then refused as a
// file that cannot be opened. The flag is cleared again so that reads wait as they would.
ScopedFd OpenRegularFile(const std::string& path, struct stat& status) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) ThrowErrno("open");
  if (::fstat(fd.get(), &status) != 0) ThrowErrno("fstat");
  if (!S_ISREG(status.st_mode)) {
    throw std::system_error(EISDIR, std::generic_category(), "not a regular file");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) ThrowErrno("fcntl");
  return fd;
}

// The DOS date and time as local time, the way mktime reads it: daylight saving time as it was
// on that date. mktime looks at the time zone file on every call, and the entries of a package
// mostly share a few times, so the last answer is kept.
class LocalTimes {
 public:
  timespec Modified(const std::optional<files::LocalTime>& local) {
    if (!local) return timespec{0, UTIME_NOW};
    if (last_seconds_ == -1 || !Same(*local, last_local_)) {
      std::tm tm{};
      tm.tm_year = local->year - 1900;
      tm.tm_mon = local->month - 1;
      tm.tm_mday = local->day;
      tm.tm_hour = local->hour;
      tm.tm_min = local->minute;
      tm.tm_sec = local->second;
      tm.tm_isdst = -1;
      const std::time_t seconds = std::mktime(&tm);
      if (seconds == static_cast<std::time_t>(-1)) return timespec{0, UTIME_NOW};
      last_local_ = *local;
      last_seconds_ = seconds;
    }
    return timespec{last_seconds_, 0};
  }

 private:
  static bool Same(const files::LocalTime& a, const files::LocalTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
  }

  files::LocalTime last_local_{};
  std::time_t last_seconds_ = -1;
};

// A folder open for listing, closed once.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using ScopedDir = std::unique_ptr<DIR, CloseDir>;

// The names of the regular files in `folder`; an entry whose type the file system does not
// tell in the listing is asked about without following a link.
std::vector<std::wstring> ListRegularFiles(const std::string& folder) {
  std::vector<std::wstring> names;
  ScopedDir dir(::opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* item = ::readdir(dir.get())) {
    bool regular = item->d_type == DT_REG;
    if (item->d_type == DT_UNKNOWN) {
      struct stat status;
      regular = ::fstatat(::dirfd(dir.get()), item->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(status.st_mode);
    }
    if (regular) names.push_back(WidePath(item->d_name));
  }
  return names;
}

// The permission bits a file is created with, before the umask: those of an entry made on a
// Unix host; otherwise read and write for everyone, without the write bits when the entry has
// the DOS read-only attribute. open() takes the umask's bits away from either in the kernel, at
// the file's creation, as for any file the user makes: a package whose entries were 0777 and 0666
// landed as -rwxrwxrwx and -rw-rw-rw- under umask 022 while the bits were set again afterwards,
// and any other user could rewrite the product's programs.
mode_t CreationMode(const files::FileStamp& stamp) {
  constexpr std::uint32_t kDosReadOnly = 0x01;
  if (stamp.unix_permissions) return static_cast<mode_t>(*stamp.unix_permissions);
  return stamp.dos_attributes & kDosReadOnly ? 0444 : 0666;
}

// The folder part of a path (the current directory when it has none).
std::string FolderPart(const std::string& path) {
  const std::size_t last = path.rfind('/');
  if (last == std::string::npos) return ".";
  return path.substr(0, last == 0 ? 1 : last);
}

// A rename is on the disk once the folder that holds the name is: fsync() of the folder.
void SyncFolder(const std::string& folder) {
  const ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) ThrowErrno("open");
  if (::fsync(fd.get()) != 0) ThrowErrno("fsync");
}

// The entry's bytes go to a temporary file beside the final name, created with the entry's
// permission bits; renameat() puts it in the final name's place in one step, so a reader of
// that name sees the old file or the whole new one, and a helper killed on the way leaves only
// the temporary file behind.
class OutputFile : public files::OutputFile {
 public:
  OutputFile(ScopedFd fd, std::string temporary, std::string final,
             std::optional<files::FileStamp> stamp, LocalTimes& times)
      : fd_(std::move(fd)),
        temporary_(std::move(temporary)),
        final_(std::move(final)),
        stamp_(std::move(stamp)),
        times_(times) {}

  ~OutputFile() override {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  void Write(const void* bytes, std::size_t size) override {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
      const ssize_t wrote = ::write(fd_.get(), next, size);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) ThrowErrno("write");
      next += wrote;
      size -= static_cast<std::size_t>(wrote);
    }
  }

  // The range alone is written and waited for, while the writes beyond it go on; fdatasync()
  // then has little but the disk's cache to flush. That flush is the point: the bytes that the
  // disk takes into its cache quickly must still reach the medium before the log line may say
  // that the file is there, and a flush of 64 MiB at the log line of a large file stopped the
  // inflate for 66 ms (the benchmark's disk), where flushed piece by piece here it runs beside
  // it (few-large: 0.57 to 0.67 s against 0.74 to 0.88 s). A file system that cannot write out a
  // range leaves it to WriteOut or Flush, which take the whole file.
  void FlushPiece(std::uint64_t offset, std::uint64_t length) override {
    if (::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      if (errno == EINVAL || errno == ENOSYS || errno == ESPIPE) return;
      ThrowErrno("sync_file_range");
    }
    if (::fdatasync(fd_.get()) != 0) ThrowErrno("fdatasync");
  }

  // The permission bits came with the file's creation, the umask applied. Linux keeps no
  // creation time, so "now" is the access time alone, stamped on the open descriptor.
  bool ApplyStamp() override {
    if (!stamp_) return true;
    const timespec times[2] = {timespec{0, UTIME_NOW}, times_.Modified(stamp_->modified)};
    ::futimens(fd_.get(), times);
    return true;
  }

  // sync_file_range() writes the file's dirty pages and waits for them, without the flush of
  // the disk's cache that fdatasync() adds; on ext4 it also allocates the blocks of a delayed
  // allocation, so that the journal commit of the next log line orders them before the rename.
  // A write error of the file surfaces here, where the temporary file can still be dropped.
  void WriteOut() override {
    if (::sync_file_range(fd_.get(), 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) == 0) {
      return;
    }
    // A file system that cannot write out a range is flushed whole.
    if (errno == EINVAL || errno == ENOSYS || errno == ESPIPE) return Flush();
    ThrowErrno("sync_file_range");
  }

  void Flush() override {
    if (::fdatasync(fd_.get()) != 0) ThrowErrno("fdatasync");
  }

  void Close() override {
    if (::close(fd_.release()) != 0) ThrowErrno("close");
  }

  // Renaming over a file needs no write access to it, only to its folder: a read-only file at
  // the final name is replaced, and a running program at the final name goes on running its old
  // copy.
  void MoveOverFinal(bool durable) override {
    if (::renameat(AT_FDCWD, temporary_.c_str(), AT_FDCWD, final_.c_str()) != 0) {
      ThrowErrno("renameat");
    }
    temporary_.clear();
    if (durable) SyncFolder(FolderPart(final_));
  }

 private:
  ScopedFd fd_;
  std::string temporary_;  // empty once it has taken the final name
  std::string final_;
  const std::optional<files::FileStamp> stamp_;
  LocalTimes& times_;
};

// Whether the ext4 file system on the device `device` writes a journal: jbd2 lists each journal
// it runs in /proc/fs/jbd2 as "<device name>-<inode of the journal>", 8 for the journal that
// mke2fs makes; the device's name is that of its node under /sys/dev/block.
bool Ext4HasJournal(dev_t device) {
  const std::string node =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  char target[PATH_MAX];
  const ssize_t length = ::readlink(node.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  const std::string link(target, static_cast<std::size_t>(length));
  const std::string name = link.substr(link.rfind('/') + 1);
  return ::access(("/proc/fs/jbd2/" + name + "-8").c_str(), F_OK) == 0;
}

class FileSystem : public files::FileSystem {
 public:
  files::NameRules Rules() const override { return files::NameRules::kPosix; }

  std::wstring AbsolutePath(const std::wstring& path) override {
    if (!path.empty() && path.front() == L'/') return path;
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return path;
    std::wstring absolute = WidePath(cwd) + L'/' + path;
    std::free(cwd);
    return absolute;
  }

  std::wstring DecodeOemName(std::string_view bytes) override { return zip::WideFromCp437(bytes); }

  std::unique_ptr<files::PackageFile> OpenPackage(const std::wstring& path) override {
    struct stat status;
    ScopedFd fd = OpenRegularFile(NativePath(path), status);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::make_unique<PackageFile>(std::move(fd), static_cast<std::uint64_t>(status.st_size));
  }

  files::FolderChain CreateFolderChain(const std::wstring& folder) override {
    bool made = false;
    if (!MakeFolderChain(NativePath(folder), 0777, &made)) return files::FolderChain::kFailed;
    return made ? files::FolderChain::kMade : files::FolderChain::kExisting;
  }

  // Folders keep the permission bits they were made with: a folder entry's mode without write
  // bits would keep the entries that follow out of it.
  bool SetFolderAttributes(const std::wstring& folder, std::uint32_t dos_attributes) override {
    return true;
  }

  // O_EXCL: the temporary file is new, never a file or link that was there before; a name
  // already taken (a file left by a killed helper, or planted) is passed over for the next.
  std::unique_ptr<files::OutputFile> CreateOutputFile(const std::wstring& path,
                                                      const files::FileStamp& stamp) override {
    const mode_t mode = CreationMode(stamp);
    for (;;) {
      std::string temporary = NativePath(files::TemporaryPathFor(path, L'/', NextUnique()));
      ScopedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (!fd && errno == EEXIST) continue;
      if (!fd) ThrowErrno("open");
      return std::make_unique<OutputFile>(std::move(fd), std::move(temporary), NativePath(path),
                                          stamp, times_);
    }
  }

  // Through an output file, created with the source's permission bits less the umask (an
  // executable stays executable; set-id bits are not carried over).
  std::unique_ptr<files::OutputFile> CopyToTemporary(const std::wstring& from,
                                                     const std::wstring& to) override {
    struct stat info;
    const ScopedFd in = OpenRegularFile(NativePath(from), info);
    files::FileStamp stamp;
    stamp.unix_permissions = info.st_mode & 0777;
    std::unique_ptr<files::OutputFile> out = CreateOutputFile(to, stamp);
    char buffer[64 * 1024];
    ssize_t got;
    while ((got = ::read(in.get(), buffer, sizeof buffer)) != 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) ThrowErrno("read");
      out->Write(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

  std::optional<files::VolumeFacts> VolumeOf(const std::wstring& folder) override {
    const std::string native = folder.empty() ? std::string(".") : NativePath(folder);
    struct stat info;
    struct statfs facts;
    if (::stat(native.c_str(), &info) != 0 || ::statfs(native.c_str(), &facts) != 0) {
      return std::nullopt;
    }
    constexpr decltype(facts.f_type) kExt4 = 0xEF53;  // also ext2 and ext3
    constexpr decltype(facts.f_type) kXfs = 0x58465342;
    files::VolumeFacts volume;
    volume.id = info.st_dev;
    volume.flush_commits_all =
        facts.f_type == kXfs || (facts.f_type == kExt4 && HasJournal(info.st_dev));
    const auto unit = static_cast<std::uint64_t>(facts.f_frsize ? facts.f_frsize : facts.f_bsize);
    volume.allocation_unit = unit;
    volume.free_bytes = static_cast<std::uint64_t>(facts.f_bavail) * unit;
    // btrfs makes inodes as it needs them and tells 0 files in all. Linux keeps no inodes back
    // for root: glibc's statvfs() gives statfs()'s f_ffree as f_favail.
    if (facts.f_files != 0) volume.free_files = static_cast<std::uint64_t>(facts.f_ffree);
    return volume;
  }

  void FlushFolder(const std::wstring& folder) override {
    SyncFolder(folder.empty() ? std::string(".") : NativePath(folder));
  }

  std::optional<std::uint64_t> FileSize(const std::wstring& path) override {
    struct stat info;
    if (::stat(NativePath(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_size);
  }

  std::vector<std::wstring> ListFiles(const std::wstring& folder) override {
    return ListRegularFiles(folder.empty() ? std::string(".") : NativePath(folder));
  }

  void RemoveLeftover(const std::wstring& folder, const std::wstring& name) override {
    ::unlink(NativePath(folder.empty() ? name : folder + L'/' + name).c_str());
  }

 private:
  // Unique within this machine for the life of the process: the process id above a count.
  std::uint64_t NextUnique() { return process_ << 32 | count_++; }

  // The reader asks for each folder of a package: a journal is looked up once per file system.
  bool HasJournal(dev_t device) {
    const auto known = journals_.find(device);
    if (known != journals_.end()) return known->second;
    return journals_.emplace(device, Ext4HasJournal(device)).first->second;
  }

  LocalTimes times_;
  std::map<dev_t, bool> journals_;
  // Read once: getpid() is a system call each time, and a package may hold many thousand files.
  const std::uint64_t process_ = static_cast<std::uint32_t>(::getpid());
  std::uint32_t count_ = 0;
};

}  // namespace
}  // namespace posix

std::unique_ptr<files::FileSystem> files::MakeFileSystem() {
  return std::make_unique<posix::FileSystem>();
}

std::unique_ptr<files::FileSystem> files::MakeFileSystem(files::HeldFileBudget&) {
  return std::make_unique<posix::FileSystem>();
}

std::unique_ptr<ZipArchiveReader> CreateZipReader() {
  return zip::MakeZipReader(files::MakeFileSystem(), zip::MakeDefaultInflater(),
                            files::Durability::kByLogFlush);
}

std::unique_ptr<ZipArchiveReader> CreateZipReader(files::HeldFileBudget& held_files) {
  return zip::MakeZipReader(files::MakeFileSystem(held_files), zip::MakeDefaultInflater(),
                            files::Durability::kByLogFlush);
}

}  // namespace vandrel
