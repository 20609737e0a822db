// The one-thread floor of `vandrel-helper update PACKAGE TARGET`: the work the update cannot
// avoid, done in two phases timed apart, so that the whole run can be held against it.
//   floor_bench PACKAGE FOLDER LOGFILE
// (a) maps the package whole, walks its central directory, inflates every entry with the
//     build's default inflater and checks its CRC-32, into memory; no file is written.
// (b) writes the tree from memory as the program does: per entry its folders (each made once),
//     the bytes into a temporary file beside the final name, the entry's time, the rename over
//     the final name, and then the entry's log line, appended as the program appends each line
//     (src/log/Log.cpp, src/platform/posix/LogFile.cpp): the log folder made, the log file
//     looked at, opened with O_APPEND for the line alone, one write, fsync, close.
// Prints each phase's seconds and their sum, as inflate=S write=S floor=S.
// Phase (b) copies each file out of a block of memory far larger than the caches, where the
// program copies from a buffer that stays in them: on a 2-CPU virtual machine that copy
// (copy_folio_from_iter_atomic, 45% of the samples) made phase (b) of large.zip (512 MiB) take
// 1.8 s against 0.5 s for the whole update run. The sum bounds the run from below only where
// the per-entry work and the log's fsync dominate, as in small.zip.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
  std::string_view bytes;       // uncompressed, in the tree's memory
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

// The entry's bytes, inflated or copied into `out`, checked against its CRC-32.
void Unpack(vandrel::zip::Inflater& inflater, char* out, Entry& entry) {
  std::uint32_t crc = 0;
  if (entry.method == vandrel::zip::kMethodStored) {
    crc = inflater.Checksum(0, entry.compressed);
    std::memcpy(out, entry.compressed.data(), entry.compressed.size());
    entry.bytes = std::string_view(out, entry.compressed.size());
  } else if (entry.method == vandrel::zip::kMethodDeflated) {
    // Straight into the tree's memory, the whole input at once: the inflater's own steps
    // without the reader's buffers.
    if (inflater.Start()) Die(entry.name + ": the inflater does not start");
    std::string_view pending = entry.compressed;
    std::size_t produced = 0;
    while (produced < entry.size) {
      const vandrel::zip::InflateStep step =
          inflater.Inflate(pending, out + produced, entry.size - produced);
      pending.remove_prefix(step.consumed);
      produced += step.produced;
      if (step.fault || step.ended || (step.consumed == 0 && step.produced == 0)) break;
    }
    if (produced != entry.size) Die(entry.name + ": damaged stream");
    crc = inflater.Crc();
    entry.bytes = std::string_view(out, produced);
  } else {
    Die(entry.name + ": unknown method");
  }
  if (crc != entry.crc) Die(entry.name + ": CRC-32 does not match");
}

// The uncompressed tree: every entry's bytes in one block of memory.
struct Tree {
  std::vector<Entry> entries;
  std::vector<char> memory;
};

// Phase (a): every entry inflated and checked in the package's order, into memory written once
// beforehand (the seconds that takes are given back apart). This machine is a virtual one on
// which the first write to a page is expensive, even after MAP_POPULATE: left in, the first
// writes to a 512 MiB tree took three times as long as inflating it. The program never holds
// the tree, so none of that belongs to the floor.
Tree InflateAll(const char* package, Clock::duration& memory_setup) {
  Tree tree;
  tree.entries = ReadDirectory(MapPackage(package));
  const auto setup_start = Clock::now();
  std::size_t total = 0;
  for (const Entry& entry : tree.entries) total += entry.size;
  tree.memory.resize(total);
  memory_setup = Clock::now() - setup_start;

  const std::unique_ptr<vandrel::zip::Inflater> inflater = vandrel::zip::MakeDefaultInflater();
  char* out = tree.memory.data();
  for (Entry& entry : tree.entries) {
    Unpack(*inflater, out, entry);
    out += entry.size;
  }
  return tree;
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

void WriteBytes(int fd, std::string_view bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) Die(path + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(wrote);
  }
}

// The temporary name the program gives a file being written: ".<name>.<16 hex digits>.tmp"
// beside it (zip::TemporaryPathFor; bench names are short ASCII, so nothing is cut).
std::string TemporaryPath(const std::string& path, std::uint64_t unique) {
  const std::size_t name_start = path.rfind('/') + 1;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(unique));
  return path.substr(0, name_start) + '.' + path.substr(name_start) + '.' + digits + ".tmp";
}

// Phase (b): the tree written from memory, one log line after each entry.
void WriteTree(const std::vector<Entry>& entries, const std::string& folder,
               const std::string& log_path) {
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
      const std::string temporary = TemporaryPath(path, process | i);
      ScopedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!fd) Die(temporary + ": " + std::strerror(errno));
      WriteBytes(fd.get(), entry.bytes, temporary);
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

  const auto start = Clock::now();
  Clock::duration memory_setup{};
  const Tree tree = InflateAll(argv[1], memory_setup);
  const double inflate = Seconds(Clock::now() - start - memory_setup);

  const auto write_start = Clock::now();
  WriteTree(tree.entries, argv[2], log_path);
  const double write = Seconds(Clock::now() - write_start);

  std::printf(
      "inflate=%.3f write=%.3f floor=%.3f (seconds; %zu entries; %.3f s making the tree's "
      "memory present, not counted)\n",
      inflate, write, inflate + write, tree.entries.size(), Seconds(memory_setup));
  return 0;
}
