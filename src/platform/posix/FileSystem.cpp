#include "files/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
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

// The name part of a path.
std::string NamePart(const std::string& path) {
  const std::size_t last = path.rfind('/');
  return last == std::string::npos ? path : path.substr(last + 1);
}

// A rename is on the disk once the folder that holds the name is: fsync() of the folder.
void SyncFolder(int folder) {
  if (::fsync(folder) != 0) ThrowErrno("fsync");
}

void SyncFolder(const std::string& folder) {
  const ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) ThrowErrno("open");
  SyncFolder(fd.get());
}

// A folder held open: files are made in it, moved within it and flushed through it, relative to
// the descriptor, whatever is at its path meanwhile.
class Folder : public files::Folder {
 public:
  explicit Folder(ScopedFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  ScopedFd fd_;
};

ScopedFd OpenFolderAt(int at, const char* name) {
  return ScopedFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// openat2() with RESOLVE_BENEATH (Linux 5.6) resolves `relative` from `base`, following
// symbolic links, ".." and all, as long as it stays beneath `base`: a step out of it, and any
// absolute link, fails with EXDEV. RESOLVE_NO_MAGICLINKS keeps out /proc's links to open files.
ScopedFd OpenBeneath(int base, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere on the file system raced the resolution of "..", which the
  // kernel then refuses to trust; it is tried again, a few times.
  int fd = -1;
  for (int tries = 0; tries < 8; ++tries) {
    fd = static_cast<int>(::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return ScopedFd(fd);
}

// The entry's bytes go to a temporary file beside the final name, created with the entry's
// permission bits; renameat() puts it in the final name's place in one step, so a reader of
// that name sees the old file or the whole new one, and a helper killed on the way leaves only
// the temporary file behind. Both names are taken in the folder that the file's descriptor was
// made in.
class OutputFile : public files::OutputFile {
 public:
  OutputFile(std::shared_ptr<const Folder> folder, ScopedFd fd, std::string temporary,
             std::string final, std::optional<files::FileStamp> stamp, LocalTimes& times)
      : folder_(std::move(folder)),
        fd_(std::move(fd)),
        temporary_(std::move(temporary)),
        final_(std::move(final)),
        stamp_(std::move(stamp)),
        times_(times) {}

  ~OutputFile() override {
    if (!temporary_.empty()) ::unlinkat(folder_->fd(), temporary_.c_str(), 0);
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
    if (fd_ && ::close(fd_.release()) != 0) ThrowErrno("close");
  }

  // The rename and the removal of the temporary file need only the folder's descriptor.
  void Park() override { Close(); }

  bool Moved() const override { return moved_; }

  // The temporary name ends in the number's 16 hex digits and ".tmp" (see TemporaryPathFor).
  std::uint64_t Release() override {
    Close();
    const std::uint64_t number =
        std::strtoull(temporary_.c_str() + temporary_.size() - 20, nullptr, 16);
    temporary_.clear();
    return number;
  }

  // Renaming over a file needs no write access to it, only to its folder: a read-only file at
  // the final name is replaced, and a running program at the final name goes on running its old
  // copy.
  void MoveOverFinal(bool durable) override {
    if (::renameat(folder_->fd(), temporary_.c_str(), folder_->fd(), final_.c_str()) != 0) {
      ThrowErrno("renameat");
    }
    temporary_.clear();
    moved_ = true;
    if (durable) SyncFolder(folder_->fd());
  }

 private:
  const std::shared_ptr<const Folder> folder_;
  ScopedFd fd_;
  std::string temporary_;  // in the folder; empty once it has taken the final name or is let go
  std::string final_;      // in the folder
  const std::optional<files::FileStamp> stamp_;
  LocalTimes& times_;
  bool moved_ = false;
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

// The file system type of the mount that holds `device`, as /proc/self/mountinfo names it
// ("fuseblk", "fuse.sshfs"); empty when it is not listed.
std::string MountType(dev_t device) {
  std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (!mounts) return std::string();
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string type;
  char line[4096];
  while (std::fgets(line, sizeof line, mounts)) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the third field is the
    // device, the first after " - " the type.
    char id[32];
    const char* rest = std::strstr(line, " - ");
    if (std::sscanf(line, "%*s %*s %31s", id) != 1 || wanted != id || !rest) continue;
    char found[256];
    if (std::sscanf(rest + 3, "%255s", found) == 1) type = found;
  }
  std::fclose(mounts);
  return type;
}

// Whether the file system at `folder`, of statfs() type `type`, is one of Windows's own, whose
// names are those that Windows takes: FAT (vfat and msdos tell 0x4d44) and exFAT in the kernel
// (0x2011bab0), or a FUSE file system on a block device. exfat-fuse 1.3 shows no type of its
// own: statfs() tells FUSE (0x65735546), and mountinfo "fuseblk" with no subtype (seen here);
// ntfs-3g shows the same. Both hold disks that Windows reads, so a block device served through
// FUSE is taken for one: the cautious reading, which at worst passes over a name that ntfs-3g
// would have taken.
// NTFS in the kernel (ntfs3) and ntfs-3g on an image file ("fuse.ntfs-3g", no block device)
// are NTFS too, which ntfs-3g's windows_names and ntfs3's own option keep to Windows's names.
// They all fold case where Windows does, as FAT and exFAT do always and NTFS may be mounted to
// (ntfs-3g's ignore_case): the cautious reading, "README" and "readme/x" refused on every one.
bool TakesWindowsNames(const std::string& folder, decltype(statfs::f_type) type) {
  constexpr decltype(statfs::f_type) kMsdos = 0x4d44;
  constexpr decltype(statfs::f_type) kExfat = 0x2011bab0;
  constexpr decltype(statfs::f_type) kNtfs = 0x7366746e;
  constexpr decltype(statfs::f_type) kFuse = 0x65735546;
  if (type == kMsdos || type == kExfat || type == kNtfs) return true;
  if (type != kFuse) return false;
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0) return false;
  const std::string mount = MountType(info.st_dev);
  return mount == "fuseblk" || mount.rfind("fuseblk.", 0) == 0 ||
         mount.find("exfat") != std::string::npos || mount.find("ntfs") != std::string::npos;
}

// Whether this process may replace another user's file in a sticky folder that is not its own
// either: CAP_FOWNER in its effective set, as the kernel asks.
bool MayReplaceOthersFiles() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// Whether ntfs-3g serves `folder`: it alone answers for the attribute "system.ntfs_attrib"
// (a file's NTFS attributes), which statfs() and mountinfo (FUSE, "fuseblk") do not tell from
// exfat-fuse's.
bool ServedByNtfs3g(const std::string& folder) {
  std::uint32_t attributes = 0;
  return ::getxattr(folder.c_str(), "system.ntfs_attrib", &attributes, sizeof attributes) >= 0;
}

using FsType = decltype(static_cast<struct statfs*>(nullptr)->f_type);
constexpr FsType kExt4 = 0xEF53;  // also ext2 and ext3
constexpr FsType kXfs = 0x58465342;
constexpr FsType kBtrfs = 0x9123683E;
constexpr FsType kTmpfs = 0x01021994;
constexpr FsType kVfat = 0x4d44;
constexpr FsType kExfat = 0x2011BAB0;  // the kernel's; exfat-fuse is FUSE
constexpr FsType kFuse = 0x65735546;

// btrfs keeps a file of up to 2,048 bytes in its metadata (the max_inline mount option's
// default), twice with DUP metadata: on btrfs --mixed 1,000 files of 2,000 bytes took 4,538
// bytes each, 1,000 of one byte 655.
constexpr std::uint64_t kBtrfsMaxInline = 2048;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kBtrfsReservations = 16 * kMiB;

// What a file or folder holds on the disk; st_blocks counts 512-byte sectors on every Linux
// file system.
std::uint64_t BytesHeld(const struct stat& info) {
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

std::uint64_t LargestPowerOfTwoIn(std::uint64_t bytes) { return bytes & (~bytes + 1); }

// A number from a file under /sys; none when it cannot be read.
std::optional<std::uint64_t> ReadNumber(const std::string& path) {
  std::ifstream file(path);
  std::uint64_t number = 0;
  if (!(file >> number)) return std::nullopt;
  return number;
}

// Whether anyone but the caller's own descriptor `file` (opened read-only) holds the file open,
// or runs a program from it: replacing such a file frees its name alone, and its blocks stay
// until the last holder closes it. Seen: a log that another process kept open, and the package
// itself lying in TARGET and replaced by one of its entries, which the helper reads throughout.
// The kernel grants a write lease only to a file's sole opener: F_SETLEASE fails with EAGAIN
// while any other open file, read-only ones and this process's own among them, or a program's
// mapping holds it. The lease is given back at once. Where no lease can be had at all (a file
// of another user's without CAP_LEASE, a file system without leases, leases turned off), the
// file counts as held: the cautious reading.
bool HeldElsewhere(int file) {
  if (::fcntl(file, F_SETLEASE, F_WRLCK) != 0) return true;
  ::fcntl(file, F_SETLEASE, F_UNLCK);
  return false;
}

// The bytes of the file's extents that no other file or snapshot shares, as FIEMAP tells them
// (FIEMAP_EXTENT_SHARED, which XFS and btrfs set for reflinked and snapshotted extents). An
// extent kept in the metadata (btrfs's inline files), a compressed one (its length is not what
// it takes on the disk), one not placed yet (delayed allocation: FIEMAP is asked without a
// sync, so that the count writes nothing) or one whose place is not known counts nothing, and
// so does the whole file when FIEMAP cannot be asked.
std::uint64_t UnsharedBytes(int file) {
  constexpr std::uint32_t kNotCounted = FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_DATA_INLINE |
                                        FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_ENCODED |
                                        FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
  constexpr std::size_t kExtents = 64;
  alignas(fiemap) unsigned char buffer[sizeof(fiemap) + kExtents * sizeof(fiemap_extent)];
  auto* map = reinterpret_cast<fiemap*>(buffer);
  std::uint64_t bytes = 0;
  for (std::uint64_t start = 0;;) {
    std::memset(buffer, 0, sizeof buffer);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = kExtents;
    if (::ioctl(file, FS_IOC_FIEMAP, map) != 0) return 0;
    if (map->fm_mapped_extents == 0) return bytes;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      if (!(extent.fe_flags & kNotCounted)) bytes += extent.fe_length;
      if (extent.fe_flags & FIEMAP_EXTENT_LAST) return bytes;
      start = extent.fe_logical + extent.fe_length;
    }
  }
}

// The metadata's room on btrfs, where it has block groups of its own (see files::VolumeFacts).
struct BtrfsMetadata {
  std::uint64_t free = 0, chunk = 0, growth = 0;
};

struct BtrfsPool {
  std::uint64_t id = 0;
  std::optional<BtrfsMetadata> metadata;
};

// What BTRFS_IOC_SPACE_INFO, which any user may ask, tells of the metadata: its block groups'
// bytes and their use, the copies that its profile keeps of each byte, and the global reserve
// that it keeps for its own commits.
struct BtrfsSpaces {
  bool mixed = false;
  std::uint64_t total = 0, used = 0, copies = 1, global_reserve = 0;
};

std::uint64_t CopiesOf(std::uint64_t profile) {
  if (profile & BTRFS_BLOCK_GROUP_RAID1C4) return 4;
  if (profile & BTRFS_BLOCK_GROUP_RAID1C3) return 3;
  if (profile & (BTRFS_BLOCK_GROUP_DUP | BTRFS_BLOCK_GROUP_RAID1 | BTRFS_BLOCK_GROUP_RAID10)) {
    return 2;
  }
  return 1;
}

std::optional<BtrfsSpaces> BtrfsSpacesOf(int folder) {
  btrfs_ioctl_space_args count{};
  if (::ioctl(folder, BTRFS_IOC_SPACE_INFO, &count) != 0) return std::nullopt;
  const std::size_t slots = count.total_spaces;
  std::vector<std::uint64_t> buffer(
      (sizeof count + slots * sizeof(btrfs_ioctl_space_info)) / sizeof(std::uint64_t) + 1);
  auto* spaces = reinterpret_cast<btrfs_ioctl_space_args*>(buffer.data());
  spaces->space_slots = slots;
  if (::ioctl(folder, BTRFS_IOC_SPACE_INFO, spaces) != 0) return std::nullopt;
  BtrfsSpaces found;
  for (std::size_t i = 0; i < std::min<std::size_t>(spaces->total_spaces, slots); ++i) {
    const btrfs_ioctl_space_info& space = spaces->spaces[i];
    if (space.flags & BTRFS_SPACE_INFO_GLOBAL_RSV) {
      found.global_reserve = space.total_bytes;
    } else if (space.flags & BTRFS_BLOCK_GROUP_METADATA) {
      found.mixed = (space.flags & BTRFS_BLOCK_GROUP_DATA) != 0;
      found.total = space.total_bytes;
      found.used = space.used_bytes;
      found.copies = CopiesOf(space.flags);
    }
  }
  return found;
}

// The metadata's room on btrfs, where it has block groups of its own, in bytes of the disk (the
// costs of each file are counted so, twice over with DUP metadata). A btrfs of 256 MB filled with
// files of 2,000 bytes (each kept in the metadata) until it refused one, then 4,000 of them
// removed, told 8 MiB free to statfs and had 14 MB of room in its metadata's block groups: 2,171
// bytes of metadata a file, 4,342 on the disk.
// Once its block groups are 80% full (less 2 MiB), btrfs takes a new one from the devices' space
// that no block group holds yet, which statfs counts as free for data: a new block group of
// metadata takes a chunk times its copies from the data's room. So it went on a btrfs of 320 MiB
// with one metadata block group 75% used: a 32 MiB DUP chunk took 64 MiB mid-update, and the
// last file of 14 met a full disk. Where no space is left outside the block groups, the metadata
// fills its block groups whole. Block groups and their use come from BTRFS_IOC_SPACE_INFO; what
// is reserved and pinned, and the largest chunk, from /sys/fs/btrfs/<fsid>/allocation where it
// can be read (not in a container without /sys): without it the global reserve stands for what
// is reserved, and the largest chunk is the kernel's, 256 MiB (1 GiB above 50 GiB); no chunk is
// larger than 10% of the devices. The devices' unused space comes from BTRFS_IOC_DEV_INFO, which
// any user may ask too. Where block groups hold data and metadata together (--mixed), statfs's free
// space is the metadata's too: none.
std::optional<BtrfsMetadata> BtrfsMetadataOf(int folder, const btrfs_ioctl_fs_info_args& fs) {
  const std::optional<BtrfsSpaces> spaces = BtrfsSpacesOf(folder);
  if (!spaces || spaces->mixed) return std::nullopt;
  char uuid[37];
  const std::uint8_t* id = fs.fsid;
  std::snprintf(uuid, sizeof uuid,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0],
                id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
                id[12], id[13], id[14], id[15]);
  const std::string metadata = std::string("/sys/fs/btrfs/") + uuid + "/allocation/metadata/";
  // What its block groups hold, and what is reserved besides (bytes_may_use holds the global
  // reserve).
  std::uint64_t held = spaces->used, reserved = spaces->global_reserve;
  if (const auto used = ReadNumber(metadata + "bytes_used")) {
    held = *used + ReadNumber(metadata + "bytes_reserved").value_or(0) +
           ReadNumber(metadata + "bytes_pinned").value_or(0);
    reserved = ReadNumber(metadata + "bytes_may_use").value_or(0);
  }
  // btrfs reserves for each transaction the worst case of its items' paths down the tree
  // (16 KiB nodes, 8 levels, twice), several files' worth at once: with 6 MiB free beside the
  // global reserve, the helper wrote 11 files of 2,000 bytes and then met a full disk. 16 MiB
  // of the block groups' room is kept for those reservations.
  const std::uint64_t taken = held + reserved + kBtrfsReservations;
  std::uint64_t unallocated = 0, devices = 0;
  for (std::uint64_t device = 1; device <= fs.max_id; ++device) {
    btrfs_ioctl_dev_info_args info{};
    info.devid = device;
    if (::ioctl(folder, BTRFS_IOC_DEV_INFO, &info) != 0) continue;
    devices += info.total_bytes;
    if (info.total_bytes > info.bytes_used) unallocated += info.total_bytes - info.bytes_used;
  }
  // /sys tells the largest chunk (256 MiB on a btrfs of 400 MB); the kernel makes none larger
  // than 10% of the devices either (40 MiB there; it made 32 MiB).
  const std::uint64_t largest =
      ReadNumber(metadata + "chunk_size").value_or(devices > 50 * kGiB ? kGiB : 256 * kMiB);
  const std::uint64_t chunk = std::min(largest, devices / 10 / kMiB * kMiB);
  const std::uint64_t copies = spaces->copies;
  BtrfsMetadata room{.chunk = std::min(chunk * copies, unallocated), .growth = unallocated};
  // The room in the block groups, less what is reserved; where a new block group can be had,
  // no more than btrfs leaves before it takes one, once what they hold (reservations aside)
  // passes 80% of them less 2 MiB.
  const std::uint64_t whole = spaces->total > taken ? spaces->total - taken : 0;
  const std::uint64_t threshold = spaces->total / 5 * 4;
  const std::uint64_t before_new = threshold > held + 2 * kMiB ? threshold - held - 2 * kMiB : 0;
  room.free = (room.chunk ? std::min(whole, before_new) : whole) * copies;
  return room;
}

// A mount point as mountinfo writes it, with a space, a tab, a line feed and a backslash as
// three octal digits after a backslash.
std::string UnescapedMountPoint(const char* field) {
  std::string point;
  for (const char* c = field; *c; ++c) {
    if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] && c[3]) {
      point += static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
      c += 3;
    } else {
      point += *c;
    }
  }
  return point;
}

// The largest file that btrfs keeps in its metadata under `folder`: the max_inline mount option
// of the btrfs mounted nearest above it, which mountinfo shows where it is not the kernel's
// default (max_inline=0 keeps every file's data in data extents). btrfs's st_dev is its
// subvolume's, not the mount's, so the mount is found by its mount point. The default where
// mountinfo cannot be read.
std::uint64_t BtrfsMaxInline(const std::string& folder) {
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return kBtrfsMaxInline;
  const std::string path = real;
  std::free(real);
  std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (!mounts) return kBtrfsMaxInline;
  std::size_t nearest = 0;
  std::uint64_t limit = kBtrfsMaxInline;
  char line[8192];
  while (std::fgets(line, sizeof line, mounts)) {
    // "57 27 0:47 / /mnt rw,relatime - btrfs /dev/loop5 rw,max_inline=0,subvol=/": the fifth
    // field is the mount point, the third after " - " the file system's options.
    char point_field[4096], type[64], options[4096];
    const char* rest = std::strstr(line, " - ");
    if (!rest || std::sscanf(line, "%*s %*s %*s %*s %4095s", point_field) != 1 ||
        std::sscanf(rest + 3, "%63s %*s %4095s", type, options) != 2) {
      continue;
    }
    const std::string point = UnescapedMountPoint(point_field);
    const bool above =
        path == point || point == "/" || (path.rfind(point, 0) == 0 && path[point.size()] == '/');
    if (!above || point.size() < nearest) continue;
    nearest = point.size();
    limit = kBtrfsMaxInline;
    if (std::string_view(type) != "btrfs") continue;
    const char* option = std::strstr(options, "max_inline=");
    if (option && (option == options || option[-1] == ',')) {
      limit = std::strtoull(option + std::strlen("max_inline="), nullptr, 10);
    }
  }
  std::fclose(mounts);
  return limit;
}

// The btrfs file system that holds `folder`, named by its fsid, with its metadata's room; none
// when it cannot be asked.
std::optional<BtrfsPool> BtrfsPoolOf(const std::string& folder) {
  const ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  btrfs_ioctl_fs_info_args fs{};
  if (!fd || ::ioctl(fd.get(), BTRFS_IOC_FS_INFO, &fs) != 0) return std::nullopt;
  std::uint64_t halves[2];
  std::memcpy(halves, fs.fsid, sizeof halves);
  return BtrfsPool{.id = halves[0] ^ halves[1], .metadata = BtrfsMetadataOf(fd.get(), fs)};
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

  // The folder in one openat2() from the extraction folder when it is there; else a level at a
  // time, each made with mkdirat() in the folder opened before it and opened without following a
  // link, so that the walk costs one step per level, whatever the depth. The walk starts from the
  // folder's parent where that opens in one openat2() too: a package names its folders top down,
  // and a new folder's parent is most often there (a walk from the top cost two system calls for
  // each level above a new folder, 12 for a folder four deep). A link met on the way is resolved
  // from the extraction folder beneath it. A kernel without openat2() (ENOSYS, before 5.6)
  // cannot resolve a link so: there every link on the way counts as leading out.
  files::OpenedFolder OpenFolder(const std::wstring& base, const std::wstring& relative, bool make,
                                 bool flush_made) override {
    bool root_made = false;
    const int root = Root(base, make, root_made);
    if (root < 0) return {};
    if (relative.empty()) return Opened(ScopedFd(::fcntl(root, F_DUPFD_CLOEXEC, 0)), root_made);
    const std::string native = NativePath(relative);
    ScopedFd whole = OpenBeneath(root, native);
    if (whole) return Opened(std::move(whole), false);
    if (errno == EXDEV || errno == ELOOP) return {files::FolderChain::kOutside, nullptr};
    if (errno != ENOENT && errno != ENOSYS) return {};
    const bool beneath_known = errno != ENOSYS;
    ScopedFd current;
    std::size_t start = 0;
    if (const std::size_t last = native.rfind('/'); beneath_known && last != std::string::npos) {
      current = OpenBeneath(root, native.substr(0, last));
      if (current) start = last + 1;
    }
    if (!current) current.reset(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    bool made = false;
    while (current && start < native.size()) {
      std::size_t end = native.find('/', start);
      if (end == std::string::npos) end = native.size();
      const std::string part = native.substr(start, end - start);
      ScopedFd next = OpenFolderAt(current.get(), part.c_str());
      made = false;
      if (!next && errno == ENOENT && make) {
        if (::mkdirat(current.get(), part.c_str(), 0777) == 0) {
          made = true;
          if (flush_made) SyncFolder(current.get());
        } else if (errno != EEXIST) {
          return {};
        }
        next = OpenFolderAt(current.get(), part.c_str());
      }
      if (!next && (errno == ELOOP || errno == ENOTDIR) && IsLink(current.get(), part)) {
        if (!beneath_known) return {files::FolderChain::kOutside, nullptr};
        next = OpenBeneath(root, native.substr(0, end));
        if (!next && (errno == EXDEV || errno == ELOOP)) {
          return {files::FolderChain::kOutside, nullptr};
        }
      }
      if (!next) return {};
      current = std::move(next);
      start = end + 1;
    }
    return Opened(std::move(current), made);
  }

  // The folder is taken from its parent, opened beneath the extraction folder: a link on the way
  // that leads out fails to open, and the folder itself, when it is a link, is no folder to
  // unlinkat(): nothing outside the extraction folder is removed.
  void RemoveEmptyFolder(const std::wstring& base, const std::wstring& relative) override {
    const std::size_t last = relative.rfind(L'/');
    const files::OpenedFolder parent = OpenFolder(
        base, last == std::wstring::npos ? std::wstring() : relative.substr(0, last), false, false);
    if (!parent.folder) return;
    const std::string name =
        NativePath(last == std::wstring::npos ? relative : relative.substr(last + 1));
    ::unlinkat(static_cast<const Folder&>(*parent.folder).fd(), name.c_str(), AT_REMOVEDIR);
  }

  // Every folder that holds a waiting file holds a descriptor, and a package of an application's
  // dependencies has a thousand folders or more, where a process may open 1,024 files by default.
  // The soft bound is raised to the hard one while the package is written, and set back when the
  // file system goes, before any program is started. 128 are kept for the rest: the files whose
  // bytes are still on their way (64 at most), the package, the log, the standard streams.
  std::optional<std::size_t> FoldersHeldAtMost() override {
    constexpr rlim_t kKept = 128;
    rlimit bound{};
    if (::getrlimit(RLIMIT_NOFILE, &bound) != 0) return 0;
    if (!original_bound_ && bound.rlim_cur < bound.rlim_max) {
      rlimit raised = bound;
      raised.rlim_cur = bound.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        original_bound_ = bound;
        bound = raised;
      }
    }
    if (bound.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return bound.rlim_cur > kKept ? static_cast<std::size_t>(bound.rlim_cur - kKept) : 0;
  }

  ~FileSystem() override {
    if (original_bound_) ::setrlimit(RLIMIT_NOFILE, &*original_bound_);
  }

  // Folders keep the permission bits they were made with: a folder entry's mode without write
  // bits would keep the entries that follow out of it.
  bool SetFolderAttributes(const std::wstring& folder, std::uint32_t dos_attributes) override {
    return true;
  }

  std::unique_ptr<files::OutputFile> CreateOutputFile(const std::wstring& path,
                                                      const files::FileStamp& stamp) override {
    const std::string native = NativePath(path);
    ScopedFd folder(::open(FolderPart(native).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) ThrowErrno("open");
    return CreateIn(std::make_shared<Folder>(std::move(folder)), NamePart(native), stamp);
  }

  std::unique_ptr<files::OutputFile> CreateOutputFileIn(
      const std::shared_ptr<files::Folder>& folder, const std::wstring& path,
      const files::FileStamp& stamp) override {
    // The name alone is converted: the folder is open already.
    const std::size_t last = path.rfind(L'/');
    return CreateIn(std::static_pointer_cast<const Folder>(folder),
                    NativePath(last == std::wstring::npos ? path : path.substr(last + 1)), stamp);
  }

  // Nothing to open: the rename and the removal need only the folder's descriptor.
  std::unique_ptr<files::OutputFile> TakeUpParked(const std::shared_ptr<files::Folder>& folder,
                                                  const std::wstring& path,
                                                  std::uint64_t number) override {
    const std::size_t last = path.rfind(L'/');
    const std::wstring name = last == std::wstring::npos ? path : path.substr(last + 1);
    return std::make_unique<OutputFile>(std::static_pointer_cast<const Folder>(folder), ScopedFd(),
                                        NativePath(files::TemporaryPathFor(name, L'/', number)),
                                        NativePath(name), std::nullopt, times_);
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

  // The volume's space pool and what it spends beside the data, by its file system (see
  // files::VolumeFacts, and SpaceCheck.cpp for the terms measured alike on every file system).
  std::optional<files::VolumeFacts> VolumeOf(const std::wstring& folder) override {
    const std::string native = folder.empty() ? std::string(".") : NativePath(folder);
    struct stat info;
    struct statfs facts;
    if (::stat(native.c_str(), &info) != 0 || ::statfs(native.c_str(), &facts) != 0) {
      return std::nullopt;
    }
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
    switch (facts.f_type) {
      case kExt4:
        // ext4 with bigalloc takes space in clusters (64 KiB with -C 65536) that neither statfs
        // (f_frsize 1024 there), statx's stx_blksize nor FIGETBSZ (1024 both) tells, and its
        // superblock is the block device's, which a user may not read. Every file and folder
        // holds whole clusters, and st_blocks says so: a new folder held 64 KiB, a one-byte
        // file 64 KiB. The largest power of two that divides the folder's space is at least
        // the cluster; the reader keeps the least among the folders of one pool, since a folder
        // of two 4 KiB blocks reads 8 KiB. Inodes are made with the file system and counted in
        // free_files: a new file spends its name alone (1,102 bytes a one-byte file with 1 KiB
        // blocks).
        volume.allocation_unit = std::max(unit, LargestPowerOfTwoIn(BytesHeld(info)));
        volume.frees_replaced = true;
        break;
      case kTmpfs:
        // Pages, as many as the file's; inodes, names and folders take no pages (4,096 bytes a
        // one-byte file). No file shares pages with another but through a hard link.
        volume.frees_replaced = true;
        volume.folder_takes_unit = false;
        break;
      case kVfat:
      case kExfat:
        // No hard links and no shared clusters; a new file spends its name's entries alone.
        volume.frees_replaced = true;
        break;
      case kXfs:
        // An inode of 512 bytes for each file (mkfs.xfs's default) from chunks of 64, besides
        // its name: 4,678 bytes a one-byte file with 4 KiB blocks, 587 beside the data of one of
        // 20,000 bytes. Copies made with reflink share blocks (mkfs.xfs makes reflink file
        // systems since xfsprogs 5.1): a replaced file gives back the extents that FIEMAP shows
        // unshared alone (see SpaceOfOldFile). A new folder keeps its names in its inode while
        // they fit there (about 300 bytes), and takes a block beyond: one long name can do it,
        // and the count does not know the names, so a new folder counts a block.
        volume.bytes_per_file = 512;
        volume.frees_replaced = true;
        break;
      case kBtrfs:
        // Snapshots and reflinked copies share extents: a replaced file gives back the extents
        // that FIEMAP shows unshared alone (see SpaceOfOldFile). A freed extent comes back once
        // its transaction commits, and a write short of data space commits the transaction
        // before it fails (its flush steps end in a commit). Eight files of 10 MiB replaced by
        // eight of 8 MiB, on a btrfs of 400 MB, were refused below 66 MiB free while nothing was
        // credited here, and landed whole one at a time with 10.5 MiB free once it was: each
        // file after the first had room only in what the one before it gave back. Each
        // subvolume has its own st_dev, and statfs's f_fsid mixes in the subvolume too; the
        // file system's fsid names the pool. See BtrfsMetadataOf for the metadata.
        // Each file's items, and its name three times over (its folder's two indexes and its
        // own back reference), twice with DUP metadata: 1 KiB (655 bytes a one-byte file with a
        // name of 45 characters on --mixed).
        // A folder is items in the metadata too, counted as a file's.
        volume.bytes_per_file = 1024;
        volume.folder_takes_unit = false;
        volume.inline_limit = BtrfsMaxInline(native);
        volume.frees_replaced = true;
        if (const auto pool = BtrfsPoolOf(native)) {
          volume.id = pool->id;
          if (pool->metadata) {
            volume.free_metadata = pool->metadata->free;
            volume.metadata_chunk = pool->metadata->chunk;
            volume.metadata_growth = pool->metadata->growth;
          }
        } else {
          volume.pool_certain = false;
        }
        break;
      default:
        // An overlay's upper layer, a FUSE file system, a network share: the space pool may be
        // another folder's, and what a file spends there is not known.
        volume.pool_certain = false;
        volume.bytes_per_file = 512;
        // A FUSE file system on a block device is exFAT or NTFS (see TakesWindowsNames): no
        // cluster is shared but through a hard link, which st_nlink tells, and a removed file's
        // clusters are free at once, a file held open being kept under a hidden name until it
        // is closed (which SpaceOfOldFile's lease tells). Crediting nothing, eight files of
        // 10 MiB replaced by eight of 8 MiB were refused below 66 MiB free on exFAT and NTFS of
        // 400 MB, 8.3 times one file.
        if (facts.f_type == kFuse && MountType(info.st_dev) == "fuseblk") {
          volume.frees_replaced = true;
        }
        if (ServedByNtfs3g(native)) {
          // A record of 1 KiB in the master file table for each file and folder, which holds a
          // small file's data beside its attributes (its header and fixups, 56 bytes; its
          // standard information, 96; its name, 90 and two bytes a character; the data's
          // header, 24; the end marker, 8): 750 bytes for data and name, 600 counted. Counted
          // as a cluster each, small files were refused below 4.4 times the space they took.
          volume.bytes_per_file = 1024;
          volume.resident_limit = 600;
        }
        break;
    }
    return volume;
  }

  void FlushFolder(const std::wstring& folder) override {
    SyncFolder(folder.empty() ? std::string(".") : NativePath(folder));
  }

  // A symbolic link at the place is replaced, not the file it names; a file with a second name
  // keeps its blocks and inode under that name, and one that is held open keeps them until it is
  // closed (see HeldElsewhere): each gives back nothing. A file's blocks are what st_blocks
  // counts, the holes of a sparse file not among them (tmpfs counts its pages so too); where
  // files may share extents (XFS, btrfs), only those that no other file or snapshot shares.
  std::optional<files::OldFileSpace> SpaceOfOldFile(const std::wstring& path) override {
    const std::string native = NativePath(path);
    struct stat info;
    if (::lstat(native.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return files::OldFileSpace{};
    // Without blocking on a lease that another process holds: that one holds the file open.
    const ScopedFd file(
        ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct statfs facts;
    if (!file || HeldElsewhere(file.get()) || ::fstat(file.get(), &info) != 0 ||
        info.st_nlink != 1 || ::fstatfs(file.get(), &facts) != 0) {
      return files::OldFileSpace{};
    }
    std::uint64_t bytes = BytesHeld(info);
    if (facts.f_type == kXfs || facts.f_type == kBtrfs) {
      bytes = std::min(bytes, UnsharedBytes(file.get()));
    }
    return files::OldFileSpace{.bytes = bytes, .inode = true};
  }

  std::vector<std::wstring> ListFiles(const std::wstring& folder) override {
    return ListRegularFiles(folder.empty() ? std::string(".") : NativePath(folder));
  }

  void RemoveLeftover(const std::wstring& folder, const std::wstring& name) override {
    ::unlink(NativePath(folder.empty() ? name : folder + L'/' + name).c_str());
  }

  // One statfs() per extraction folder; /proc/self/mountinfo is read only for a FUSE file system.
  files::NameLimits NamesIn(const std::wstring& folder) override {
    std::string native = folder.empty() ? std::string(".") : NativePath(folder);
    struct statfs facts;
    while (::statfs(native.c_str(), &facts) != 0) {
      if (errno != ENOENT || native == "/" || native == ".") return files::NameLimits{};
      native = FolderPart(native);
    }
    files::NameLimits limits;
    limits.longest = static_cast<std::size_t>(facts.f_namelen);
    // The kernel takes no longer path from the helper: the name that the package gives a file
    // and the folders above it must fit whole, the terminating NUL counted.
    limits.longest_path = PATH_MAX - 1;
    if (TakesWindowsNames(native, facts.f_type)) {
      limits.rules = files::NameRules::kWindows;
      limits.folds_case = true;
      // vfat tells 1530 (255 characters of up to 6 bytes); every Windows file system takes 255
      // UTF-16 units.
      limits.longest = std::min<std::size_t>(limits.longest, 255);
    }
    return limits;
  }

  // statx() tells a file's attributes without opening it. A move over an immutable or
  // append-only file fails with EPERM, whoever makes it, over a folder with EISDIR, and over a
  // mount point (a file bound onto another, as containers are given theirs) with EBUSY. In a
  // sticky folder, only the file's owner, the folder's, or a holder of CAP_FOWNER may replace
  // it (EPERM); the folder is looked at only for a file that is not this user's.
  files::OldFile OldFileAt(const std::wstring& path) override {
    const std::string native = NativePath(path);
    struct statx info;
    if (::statx(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
                STATX_TYPE | STATX_UID, &info) != 0) {
      return files::OldFile::kReplaceable;
    }
    if (S_ISDIR(info.stx_mode)) return files::OldFile::kFolder;
    if (info.stx_attributes & info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
      return files::OldFile::kBusy;
    }
    if (info.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) {
      return files::OldFile::kFixed;
    }
    if (info.stx_uid == ::geteuid()) return files::OldFile::kReplaceable;
    struct stat folder;
    if (::stat(FolderPart(native).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) &&
        folder.st_uid != ::geteuid() && !MayReplaceOthersFiles()) {
      return files::OldFile::kFixed;
    }
    return files::OldFile::kReplaceable;
  }

  // Asked as the kernel will decide it, with the effective ids (AT_EACCESS), the groups, ACLs
  // and capabilities, a read-only mount (EROFS) and an immutable folder (EPERM) included. "/."
  // after the name makes a file at it (or on the way) fail with ENOTDIR, in the same one look;
  // where nothing is found, a link that leads nowhere (a drive that is gone) is told from
  // nothing by a look at the name itself: mkdir() there fails with EEXIST. An append-only folder
  // takes new names but gives none up, and the move of a temporary file to its final name
  // takes one (EPERM).
  files::FolderAccess AccessTo(const std::wstring& folder) override {
    const std::string native = folder.empty() ? std::string(".") : NativePath(folder);
    if (::faccessat(AT_FDCWD, (native + "/.").c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      struct stat info;
      if (errno == ENOTDIR || errno == ELOOP) return files::FolderAccess::kNoFolder;
      if (errno != ENOENT) return files::FolderAccess::kRefused;
      return ::lstat(native.c_str(), &info) == 0 ? files::FolderAccess::kNoFolder
                                                 : files::FolderAccess::kMissing;
    }
    struct statx info;
    if (::statx(AT_FDCWD, native.c_str(), AT_STATX_DONT_SYNC, 0, &info) == 0 &&
        (info.stx_attributes & STATX_ATTR_APPEND)) {
      return files::FolderAccess::kNoMoves;
    }
    return files::FolderAccess::kWritable;
  }

 private:
  // Unique within this machine for the life of the process: the process id above a count.
  std::uint64_t NextUnique() { return process_ << 32 | count_++; }

  static files::OpenedFolder Opened(ScopedFd fd, bool made) {
    if (!fd) return {};
    return {made ? files::FolderChain::kMade : files::FolderChain::kExisting,
            std::make_shared<Folder>(std::move(fd))};
  }

  static bool IsLink(int folder, const std::string& name) {
    struct stat info;
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(info.st_mode);
  }

  // The extraction folder, opened once and following a link (the folder itself may be one):
  // every folder under it is reached from this descriptor. It is made with its parents where it
  // is not there and `make` says so (`made`). -1 when it cannot be opened.
  int Root(const std::wstring& base, bool make, bool& made) {
    const auto known = roots_.find(base);
    if (known != roots_.end()) return known->second.get();
    const std::string native = base.empty() ? std::string(".") : NativePath(base);
    ScopedFd fd(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd && errno == ENOENT && make && MakeFolderChain(native, 0777, &made)) {
      fd.reset(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd) return -1;
    return roots_.emplace(base, std::move(fd)).first->second.get();
  }

  // O_EXCL and O_NOFOLLOW: the temporary file is new, never a file or link that was there
  // before; a name already taken (a file left by a killed helper, or planted) is passed over for
  // the next.
  std::unique_ptr<files::OutputFile> CreateIn(std::shared_ptr<const Folder> folder,
                                              const std::string& name,
                                              const files::FileStamp& stamp) {
    const mode_t mode = CreationMode(stamp);
    const std::wstring wide_name = WidePath(name);
    for (;;) {
      std::string temporary = NativePath(files::TemporaryPathFor(wide_name, L'/', NextUnique()));
      ScopedFd fd(::openat(folder->fd(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd && errno == EEXIST) continue;
      if (!fd) ThrowErrno("open");
      return std::make_unique<OutputFile>(std::move(folder), std::move(fd), std::move(temporary),
                                          name, stamp, times_);
    }
  }

  // The reader asks for each folder of a package: a journal is looked up once per file system.
  bool HasJournal(dev_t device) {
    const auto known = journals_.find(device);
    if (known != journals_.end()) return known->second;
    return journals_.emplace(device, Ext4HasJournal(device)).first->second;
  }

  LocalTimes times_;
  std::map<dev_t, bool> journals_;
  std::map<std::wstring, ScopedFd> roots_;
  // The bound on open files before FoldersHeldAtMost raised it.
  std::optional<rlimit> original_bound_;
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
