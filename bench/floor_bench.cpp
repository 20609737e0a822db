// The one-thread floor of `vandrel-helper update PACKAGE TARGET`: the work the update cannot
// avoid, done in two phases timed apart, so that the whole run can be held against it.
//   floor_bench [--durability none|writeout|pipelined|flush] PACKAGE FOLDER LOGFILE
// (a) maps the package whole, walks its central directory, inflates every entry with the
//     build's default inflater through a buffer of the reader's size and checks its CRC-32;
//     no file is written, the bytes are dropped.
// (b) writes the same tree as the program does: per entry its folders (each made once), as
//     many bytes as the entry holds into a temporary file beside the final name, the entry's
//     time, the rename over the final name, and then the entry's log line, appended as the
//     program appends each line (src/log/Log.cpp, src/platform/posix/LogFile.cpp): the log
//     folder made, the log file looked at, opened with O_APPEND for the line alone, one write,
//     fsync, close.
// --durability picks how phase (b) makes each file survive a power cut: its bytes on the disk
// before its temporary file takes the final name, and that rename on the disk before its log
// line says "Result: 1".
//   none       nothing more (the default): the update before it made files durable.
//   writeout   sync_file_range(WAIT_BEFORE | WRITE | WAIT_AFTER) on the temporary file before
//              it is closed and renamed: the bytes are written, the disk's cache is not
//              flushed. The log line's fsync then commits the journal and flushes the disk's
//              cache, which carries the bytes and the rename: this holds where the log and the
//              tree share one journal (ext4 or XFS), as bench/update-run.sh places them.
//   pipelined  the same, overlapped: a file's write-out is started (SYNC_FILE_RANGE_WRITE
//              alone) once its last byte is written, and a large file's every 8 MiB while it
//              is written; entry k+1 is written and its write-out started before entry k's is
//              waited for, k renamed and k's line logged, so the disk writes k while k+1 is
//              written and k's fsync finds k+1's bytes on their way. At most two files are
//              open; the lines stay in the entries' order, each after its own file's rename.
//   flush      fdatasync of each temporary file before its rename and fsync of its folder
//              after it: what it takes when the log's fsync carries nothing of the tree (the
//              log on another file system, or btrfs, whose fsync commits the one file).
// Prints each phase's seconds and their sum, and, within phase (b), the seconds spent starting
// write-outs (queue), waiting for the files' bytes and folders (sync: sync_file_range's waits,
// fdatasync, the folders' fsync) and in the log lines' fsync (logsync), as
// inflate=S write=S queue=S sync=S logsync=S floor=S.
// Phase (b) writes every file from one buffer of the reader's size, as the program does: the
// kernel's work does not depend on the bytes, and copying a tree held in memory (far larger
// than the caches) would cost more than the program's own copies; on this 2-CPU virtual
// machine it made phase (b) of large.zip take 1.8 s against 0.5 s for the whole update run.
// The phases stay apart in every mode, so a write-out can run under the writing of the next
// files but not under the inflating of the next entry, as it can in the program.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "files/OwnNames.h"
#include "log/Log.h"
#include "platform/Text.h"
#include "platform/posix/Posix.h"
#include "platform/posix/ScopedFd.h"
#include "zip/Inflater.h"
#include "zip/ZipFormat.h"

namespace {

using vandrel::posix::ScopedFd;

struct Entry {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::string_view compressed;  // in the mapped package
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "floor_bench: %s\n", what.c_str());
  std::exit(1);
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The whole package, read in by a mapping made present at once; it stays mapped until the
// process ends.
std::string_view MapPackage(const char* package) {
  const ScopedFd fd(::open(package, O_RDONLY | O_CLOEXEC));
  struct stat status;
  if (!fd || ::fstat(fd.get(), &status) != 0) Die(std::string(package) + ": cannot be read");
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size == 0) Die(std::string(package) + ": empty");
  void* memory = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (memory == MAP_FAILED) Die(std::string("mmap: ") + std::strerror(errno));
  return std::string_view(static_cast<const char*>(memory), size);
}

// The entries as the central directory lists them. Bench packages are trusted: one volume, no
// prefix, no ZIP64.
std::vector<Entry> ReadDirectory(std::string_view package) {
  using namespace vandrel::zip;
  const std::size_t end = package.rfind("PK\5\6");
  if (end == std::string_view::npos || end + kEndRecordLen > package.size()) {
    Die("no end record");
  }
  LittleEndian record(package.substr(end + 10, 10));
  const std::uint16_t count = record.U16();
  record.Skip(4);  // the directory's size
  LittleEndian directory(package.substr(record.U32()));
  std::vector<Entry> entries(count);
  for (Entry& entry : entries) {
    if (directory.Remaining() < kCentralHeaderLen || directory.U32() != kCentralHeaderSignature) {
      Die("damaged directory");
    }
    directory.Skip(6);  // made by, needed to extract, flags
    entry.method = directory.U16();
    entry.dos_time = directory.U16();
    entry.dos_date = directory.U16();
    entry.crc = directory.U32();
    const std::uint32_t compressed = directory.U32();
    entry.size = directory.U32();
    const std::uint16_t name_len = directory.U16();
    const std::uint16_t extra_len = directory.U16();
    const std::uint16_t comment_len = directory.U16();
    directory.Skip(8);  // disk, internal and external attributes
    const std::uint32_t local = directory.U32();
    entry.name = directory.Bytes(name_len);
    directory.Skip(extra_len + comment_len);

    LittleEndian header(package.substr(local + kLocalHeaderLen - 4, 4));
    const std::size_t data_start = local + kLocalHeaderLen + header.U16() + header.U16();
    entry.compressed = package.substr(data_start, compressed);
  }
  return entries;
}

// The reader's buffer size: a package streams through it, so it stays in the caches.
constexpr std::size_t kBufferLen = 256 * 1024;

// The entry's bytes, inflated or copied through `buffer` and dropped, checked against its
// CRC-32.
void Unpack(vandrel::zip::Inflater& inflater, char* buffer, const Entry& entry) {
  std::uint32_t crc = 0;
  if (entry.method == vandrel::zip::kMethodStored) {
    for (std::size_t done = 0; done < entry.compressed.size(); done += kBufferLen) {
      const std::string_view piece = entry.compressed.substr(done, kBufferLen);
      std::memcpy(buffer, piece.data(), piece.size());
      crc = inflater.Checksum(crc, piece);
    }
  } else if (entry.method == vandrel::zip::kMethodDeflated) {
    vandrel::zip::EntryStreams streams;
    streams.compressed = entry.compressed.size();
    streams.declared = entry.size;
    streams.crc = entry.crc;
    streams.read = [&](std::uint64_t offset, std::size_t size) {
      return entry.compressed.substr(static_cast<std::size_t>(offset), size);
    };
    streams.write = [](const char*, std::size_t) {};
    streams.restart = [] {};
    const vandrel::zip::InflateResult result =
        vandrel::zip::InflateEntry(inflater, buffer, kBufferLen, streams);
    if (result.fault || !result.complete) Die(entry.name + ": damaged stream");
    crc = result.crc;
  } else {
    Die(entry.name + ": unknown method");
  }
  if (crc != entry.crc) Die(entry.name + ": CRC-32 does not match");
}

// Phase (a): every entry inflated and checked in the package's order.
void InflateAll(const std::vector<Entry>& entries) {
  const std::unique_ptr<vandrel::zip::Inflater> inflater = vandrel::zip::MakeDefaultInflater();
  const auto buffer = std::make_unique<char[]>(kBufferLen);
  for (const Entry& entry : entries) Unpack(*inflater, buffer.get(), entry);
}

// The DOS date and time as local time, as the program reads it: mktime, the last answer kept.
std::time_t Modified(const Entry& entry) {
  static std::uint32_t last_stamp = 0;
  static std::time_t last_seconds = -1;
  const std::uint32_t stamp = std::uint32_t{entry.dos_date} << 16 | entry.dos_time;
  if (last_seconds != -1 && stamp == last_stamp) return last_seconds;
  std::tm tm{};
  tm.tm_year = 80 + (entry.dos_date >> 9);
  tm.tm_mon = ((entry.dos_date >> 5) & 0xf) - 1;
  tm.tm_mday = entry.dos_date & 0x1f;
  tm.tm_hour = entry.dos_time >> 11;
  tm.tm_min = (entry.dos_time >> 5) & 0x3f;
  tm.tm_sec = (entry.dos_time & 0x1f) * 2;
  tm.tm_isdst = -1;
  last_stamp = stamp;
  last_seconds = std::mktime(&tm);
  return last_seconds;
}

// What phase (b) does to make each file durable before its log line says "Result: 1"; see the
// top of this file.
enum class Durability { kNone, kWriteout, kPipelined, kFlush };

// Where phase (b) waits for the disk, in seconds, printed beside the phases: what the durable
// modes add over `none` comes out of these.
struct SyncTimes {
  double queue = 0;  // starting write-outs without waiting for them (pipelined)
  double sync = 0;   // waiting for a file's bytes (sync_file_range or fdatasync), and the
                     // folders' fsync (flush)
  double log = 0;    // the log lines' fsync
};
SyncTimes sync_times;

// Calls `call` (a system call returning 0 or -1) and adds the seconds it took to `total`.
template <typename Call>
int Timed(double& total, Call call) {
  const auto start = Clock::now();
  const int result = call();
  total += Seconds(Clock::now() - start);
  return result;
}

// One log line as the program writes it: the line composed with the program's own functions
// and the local time, then the calls of vandrel::WriteLogArgs over posix::LogPlatform.
void AppendLogLine(const std::string& log_path, const std::string& log_folder, std::int32_t index) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const vandrel::LogArg args[] = {index, std::int32_t{1}};
  const std::wstring message =
      vandrel::FormatLogMessage(L"[Helper]Extract the %d Entry. Result: %d", args);
  const std::string line =
      vandrel::Utf8FromWide(vandrel::ComposeLogLine(local, vandrel::LogLevel::Info, message));

  vandrel::posix::MakeFolderChain(log_folder, 0700);
  struct stat status;
  const bool exists = ::stat(log_path.c_str(), &status) == 0;
  constexpr int kAppend = O_WRONLY | O_APPEND | O_CLOEXEC;
  const ScopedFd fd(exists ? ::open(log_path.c_str(), kAppend)
                           : ::open(log_path.c_str(), kAppend | O_CREAT | O_EXCL, 0644));
  if (!fd) Die(log_path + ": " + std::strerror(errno));
  [[maybe_unused]] const ssize_t written = ::write(fd.get(), line.data(), line.size());
  Timed(sync_times.log, [&] { return ::fsync(fd.get()); });
}

// The write-out of a large file is started in pieces of this size while it is written, so that
// the disk writes one piece while the next is copied in, instead of all of the file after its
// last byte. Large enough that a piece is one run of blocks on the disk and a few system calls
// per 64 MiB file; small enough that a piece is on the disk well before the file ends.
constexpr std::size_t kWriteOutPiece = 8 << 20;

// Writes out the file's dirty pages in [offset, offset + size) (to its end when size is 0):
// with SYNC_FILE_RANGE_WRITE alone, starts their write and returns; with WAIT_BEFORE and
// WAIT_AFTER as well, returns once every page of the range is on the disk, including pages that
// an earlier start had under way. Neither asks the disk to flush its cache, nor writes the
// file's metadata: the log line's fsync does both. On ext4 the write-out also allocates the
// blocks of a delayed allocation, so that the fsync's commit holds them.
void WriteOut(int fd, std::size_t offset, std::size_t size, bool wait, const std::string& path) {
  const unsigned flags =
      wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
           : SYNC_FILE_RANGE_WRITE;
  const int result = Timed(wait ? sync_times.sync : sync_times.queue, [&] {
    return ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size), flags);
  });
  if (result != 0) Die(path + ": sync_file_range: " + std::strerror(errno));
}

// `size` bytes from the buffer, in pieces of its size. With `start_pieces`, the write-out of
// every kWriteOutPiece written is started as soon as it is written. Returns where the bytes not
// yet started begin (0 without `start_pieces`).
std::size_t WriteBytes(int fd, const char* buffer, std::size_t size, const std::string& path,
                       bool start_pieces) {
  std::size_t done = 0;
  std::size_t started = 0;
  while (done < size) {
    const ssize_t wrote = ::write(fd, buffer, std::min(size - done, kBufferLen));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) Die(path + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(wrote);
    if (start_pieces && done - started >= kWriteOutPiece) {
      WriteOut(fd, started, done - started, false, path);
      started = done;
    }
  }
  return started;
}

// An entry written whose rename and log line are still to come. Pipelined, that is the file
// before the one being written (and the folder entries after it), so at most two files are
// open.
struct Written {
  std::int32_t index = 0;
  ScopedFd fd;  // none for a folder entry
  std::string temporary;
  std::string path;
  std::string folder;
};

// Phase (b): the tree written, one log line after each entry.
class TreeWriter {
 public:
  TreeWriter(Durability durability, std::string log_path)
      : durability_(durability),
        log_path_(std::move(log_path)),
        log_folder_(log_path_.substr(0, log_path_.rfind('/') + 1)) {}

  void WriteTree(const std::vector<Entry>& entries, const std::string& folder) {
    const std::uint64_t process = std::uint64_t{static_cast<std::uint32_t>(::getpid())} << 32;
    std::unordered_set<std::string> made_folders;
    // Pipelined: the entries written whose lines are still to come, in order: at most one file,
    // then the folder entries that followed it.
    std::vector<Written> pending;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      Written written;
      written.index = static_cast<std::int32_t>(i);
      written.path = folder + '/' + entry.name;
      const bool is_folder = entry.name.ends_with('/');
      written.folder = is_folder ? written.path : written.path.substr(0, written.path.rfind('/'));
      if (!made_folders.count(written.folder)) {
        if (!vandrel::posix::MakeFolderChain(written.folder, 0777)) {
          Die(written.folder + ": cannot be made");
        }
        made_folders.insert(written.folder);
      }
      if (!is_folder) {
        written.temporary = vandrel::posix::NativePath(vandrel::files::TemporaryPathFor(
            vandrel::posix::WidePath(written.path), L'/', process | i));
        WriteFile(entry, written);
      }
      if (durability_ != Durability::kPipelined) {
        Finish(written);
        continue;
      }
      // A folder entry has no bytes to wait for: its line waits behind the file before it, so
      // that file's write-out still runs while the next file is written (npm.zip has a folder
      // entry for every tenth file). Once entry i's write-out is under way, the file before it,
      // whose bytes have had the writing of entry i to reach the disk, is waited for, and its
      // line and those of the folders after it are written.
      if (!is_folder) {
        for (Written& before : pending) Finish(before);
        pending.clear();
      }
      pending.push_back(std::move(written));
    }
    for (Written& before : pending) Finish(before);
  }

 private:
  // The entry's bytes into its temporary file, and its time; the durable modes then write the
  // bytes out, or (pipelined) start to.
  void WriteFile(const Entry& entry, Written& written) {
    const bool pipelined = durability_ == Durability::kPipelined;
    written.fd =
        ScopedFd(::open(written.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!written.fd) Die(written.temporary + ": " + std::strerror(errno));
    const int fd = written.fd.get();
    const std::size_t started =
        WriteBytes(fd, buffer_.data(), entry.size, written.temporary, pipelined);
    const timespec times[2] = {timespec{0, UTIME_NOW}, timespec{Modified(entry), 0}};
    ::futimens(fd, times);
    switch (durability_) {
      case Durability::kNone:
        break;
      case Durability::kWriteout:
        WriteOut(fd, 0, 0, true, written.temporary);
        break;
      case Durability::kPipelined:
        if (started < entry.size) WriteOut(fd, started, 0, false, written.temporary);
        break;
      case Durability::kFlush:
        if (Timed(sync_times.sync, [&] { return ::fdatasync(fd); }) != 0) {
          Die(written.temporary + ": fdatasync: " + std::strerror(errno));
        }
        break;
    }
  }

  // The file (when the entry is one) closed and renamed over its final name, then the entry's
  // log line. Pipelined, the file's write-out is waited for first; flush, its folder is flushed
  // after the rename, which puts the rename on the disk.
  void Finish(Written& written) {
    if (written.fd) {
      if (durability_ == Durability::kPipelined) {
        WriteOut(written.fd.get(), 0, 0, true, written.temporary);
      }
      if (::close(written.fd.release()) != 0) Die(written.temporary + ": " + std::strerror(errno));
      if (::rename(written.temporary.c_str(), written.path.c_str()) != 0) {
        Die(written.path + ": " + std::strerror(errno));
      }
      if (durability_ == Durability::kFlush) SyncFolder(written.folder);
    }
    AppendLogLine(log_path_, log_folder_, written.index);
  }

  // fsync() of the folder, which puts the names made in it on the disk. The folder last
  // flushed stays open: a package writes its files folder by folder.
  void SyncFolder(const std::string& folder) {
    if (folder != open_folder_path_ || !open_folder_) {
      open_folder_ = ScopedFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!open_folder_) Die(folder + ": " + std::strerror(errno));
      open_folder_path_ = folder;
    }
    if (Timed(sync_times.sync, [&] { return ::fsync(open_folder_.get()); }) != 0) {
      Die(folder + ": fsync: " + std::strerror(errno));
    }
  }

  const Durability durability_;
  const std::string log_path_;
  const std::string log_folder_;
  const std::vector<char> buffer_ = std::vector<char>(kBufferLen, 'v');
  std::string open_folder_path_;
  ScopedFd open_folder_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* const usage =
      "usage: floor_bench [--durability none|writeout|pipelined|flush] PACKAGE FOLDER LOGFILE\n";
  Durability durability = Durability::kNone;
  int next = 1;
  if (argc == 6 && std::strcmp(argv[1], "--durability") == 0) {
    const std::string_view mode = argv[2];
    if (mode == "none") {
      durability = Durability::kNone;
    } else if (mode == "writeout") {
      durability = Durability::kWriteout;
    } else if (mode == "pipelined") {
      durability = Durability::kPipelined;
    } else if (mode == "flush") {
      durability = Durability::kFlush;
    } else {
      std::fputs(usage, stderr);
      return 2;
    }
    next = 3;
  } else if (argc != 4) {
    std::fputs(usage, stderr);
    return 2;
  }
  const char* const package = argv[next];
  const std::string folder = argv[next + 1];
  std::string log_path = argv[next + 2];
  if (log_path.find('/') == std::string::npos) log_path = "./" + log_path;

  const std::vector<Entry> entries = ReadDirectory(MapPackage(package));
  const auto start = Clock::now();
  InflateAll(entries);
  const double inflate = Seconds(Clock::now() - start);

  const auto write_start = Clock::now();
  TreeWriter(durability, log_path).WriteTree(entries, folder);
  const double write = Seconds(Clock::now() - write_start);

  std::printf(
      "inflate=%.3f write=%.3f queue=%.3f sync=%.3f logsync=%.3f floor=%.3f "
      "(seconds; %zu entries)\n",
      inflate, write, sync_times.queue, sync_times.sync, sync_times.log, inflate + write,
      entries.size());
  return 0;
}
