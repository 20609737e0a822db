// The one-thread floor of `vandrel-helper update PACKAGE TARGET`: the work the update cannot
// avoid, done in two phases timed apart, so that the whole run can be held against it.
//   floor_bench PACKAGE FOLDER LOGFILE
// (a) maps the package whole, walks its central directory, inflates every entry with the
//     build's default inflater through a buffer of the reader's size and checks its CRC-32;
//     no file is written, the bytes are dropped.
// (b) writes the same tree as the program does: per entry its folders (each made once), as
//     many bytes as the entry holds into a temporary file beside the final name, the entry's
//     time, the rename over the final name, and then the entry's log line, appended as the
//     program appends each line (src/log/Log.cpp, src/platform/posix/LogFile.cpp): the log
//     folder made, the log file looked at, opened with O_APPEND for the line alone, one write,
//     fsync, close.
// Prints each phase's seconds and their sum, as inflate=S write=S floor=S.
// Phase (b) writes every file from one buffer of the reader's size, as the program does: the
// kernel's work does not depend on the bytes, and copying a tree held in memory (far larger
// than the caches) would cost more than the program's own copies; on this 2-CPU virtual
// machine it made phase (b) of large.zip take 1.8 s against 0.5 s for the whole update run.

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

#include "log/Log.h"
#include "platform/Text.h"
#include "platform/posix/Posix.h"
#include "platform/posix/ScopedFd.h"
#include "zip/Inflater.h"
#include "zip/ZipFormat.h"
#include "zip/ZipNames.h"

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
  ::fsync(fd.get());
}

// `size` bytes from the buffer, in pieces of its size.
void WriteBytes(int fd, const char* buffer, std::size_t size, const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = ::write(fd, buffer, std::min(size - done, kBufferLen));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) Die(path + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(wrote);
  }
}

// Phase (b): the tree written, one log line after each entry.
void WriteTree(const std::vector<Entry>& entries, const std::string& folder,
               const std::string& log_path) {
  const std::vector<char> buffer(kBufferLen, 'v');
  const std::string log_folder = log_path.substr(0, log_path.rfind('/') + 1);
  const std::uint64_t process = std::uint64_t{static_cast<std::uint32_t>(::getpid())} << 32;
  std::unordered_set<std::string> made_folders;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const std::string path = folder + '/' + entry.name;
    const bool is_folder = entry.name.ends_with('/');
    const std::string parent = is_folder ? path : path.substr(0, path.rfind('/'));
    if (!made_folders.count(parent)) {
      if (!vandrel::posix::MakeFolderChain(parent, 0777)) Die(parent + ": cannot be made");
      made_folders.insert(parent);
    }
    if (!is_folder) {
      const std::string temporary = vandrel::posix::NativePath(
          vandrel::zip::TemporaryPathFor(vandrel::posix::WidePath(path), L'/', process | i));
      ScopedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!fd) Die(temporary + ": " + std::strerror(errno));
      WriteBytes(fd.get(), buffer.data(), entry.size, temporary);
      const timespec times[2] = {timespec{0, UTIME_NOW}, timespec{Modified(entry), 0}};
      ::futimens(fd.get(), times);
      if (::close(fd.release()) != 0) Die(temporary + ": " + std::strerror(errno));
      if (::rename(temporary.c_str(), path.c_str()) != 0) Die(path + ": " + std::strerror(errno));
    }
    AppendLogLine(log_path, log_folder, static_cast<std::int32_t>(i));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: floor_bench PACKAGE FOLDER LOGFILE\n");
    return 2;
  }
  std::string log_path = argv[3];
  if (log_path.find('/') == std::string::npos) log_path = "./" + log_path;

  const std::vector<Entry> entries = ReadDirectory(MapPackage(argv[1]));
  const auto start = Clock::now();
  InflateAll(entries);
  const double inflate = Seconds(Clock::now() - start);

  const auto write_start = Clock::now();
  WriteTree(entries, argv[2], log_path);
  const double write = Seconds(Clock::now() - write_start);

  std::printf("inflate=%.3f write=%.3f floor=%.3f (seconds; %zu entries)\n", inflate, write,
              inflate + write, entries.size());
  return 0;
}
