#include "zip/ZipReaderImpl.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "files/OwnNames.h"
#include "files/Refusals.h"
#include "files/SpaceCheck.h"
#include "files/Sweep.h"
#include "files/WriteOrder.h"
#include "files/WriteOutThread.h"
#include "log/Log.h"
#include "platform/Text.h"
#include "zip/Inflater.h"
#include "zip/ZipFormat.h"
#include "zip/ZipNames.h"

namespace vandrel::zip {
namespace {

// A fault in the archive, raised anywhere below and turned into CZipException, with the
// package's path, where the reader's operations return.
struct ZipFault {
  ZipCause cause;
};

[[noreturn]] void Fail(ZipCause cause) { throw ZipFault{cause}; }

// Big enough that a small entry's local header and data, and often the next entries', come in
// one read, and that a large entry streams in few system calls; small enough that the reader
// stays far below its memory budget.
constexpr std::size_t kBufferLen = 256 * 1024;

// The bytes of a file that are handed to the write-out thread at a time while it is written. The
// disk of this project's benchmarks writes 512 MiB in about half a second: a piece is a few
// milliseconds of its time, and the page cache holds far more.
constexpr std::uint64_t kPieceBytes = 8 * 1024 * 1024;

// The steps handed to the write-out thread for one file, in order: its pieces, then its landing.
// Each of them uses the file, so the file must not go before they have run: they are waited for
// when it is dropped.
class HandedWaits {
 public:
  HandedWaits() = default;
  HandedWaits(HandedWaits&&) = default;
  HandedWaits& operator=(HandedWaits&& other) noexcept {
    Drop();
    waits_ = std::move(other.waits_);
    return *this;
  }
  ~HandedWaits() { Drop(); }

  void Add(std::future<void> wait) { waits_.push_back(std::move(wait)); }

  // Returns once every wait has run. Throws the first failure among them.
  void Join() {
    for (std::future<void>& wait : waits_) wait.get();
    waits_.clear();
  }

  // Returns once every wait has run, whatever came of it: for a file that is dropped anyway.
  void Drop() {
    for (std::future<void>& wait : waits_) {
      if (wait.valid()) wait.wait();
    }
    waits_.clear();
  }

 private:
  std::vector<std::future<void>> waits_;
};

// Reads `size` bytes at `offset`, or fails: the open checked that they lie inside the file.
void ReadExactly(files::PackageFile& package, std::uint64_t offset, char* buffer,
                 std::size_t size) {
  if (package.ReadAt(offset, buffer, size) != size) Fail(kZipBadArchive);
}

struct EndRecord {
  std::uint64_t position = 0;  // in the file
  std::uint16_t this_disk = 0;
  std::uint16_t directory_disk = 0;
  std::uint16_t entries_on_disk = 0;
  std::uint16_t entry_count = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
};

// The end record in the last bytes of the file, found by searching backwards. The record whose
// comment ends exactly at the end of the file wins, so that a comment holding the record's
// signature does not hide the real record; failing that, the last signature is taken.
EndRecord FindEndRecord(files::PackageFile& package) {
  const std::uint64_t file_size = package.Size();
  const std::size_t tail_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndRecordLen + kMaxCommentLen));
  std::string tail(tail_len, '\0');
  ReadExactly(package, file_size - tail_len, tail.data(), tail_len);

  std::optional<std::size_t> found;
  for (std::size_t i = tail_len >= 4 ? tail_len - 4 + 1 : 0; i-- > 0;) {
    if (LittleEndian(std::string_view(tail).substr(i, 4)).U32() != kEndRecordSignature) continue;
    if (!found) found = i;
    if (i + kEndRecordLen > tail_len) continue;
    LittleEndian comment_len(std::string_view(tail).substr(i + kEndRecordLen - 2, 2));
    if (i + kEndRecordLen + comment_len.U16() == tail_len) {
      found = i;
      break;
    }
  }
  if (!found) Fail(kZipNotAnArchive);
  if (*found + kEndRecordLen > tail_len) Fail(kZipBadArchive);

  LittleEndian record(std::string_view(tail).substr(*found, kEndRecordLen));
  record.Skip(4);
  EndRecord end;
  end.position = file_size - tail_len + *found;
  end.this_disk = record.U16();
  end.directory_disk = record.U16();
  end.entries_on_disk = record.U16();
  end.entry_count = record.U16();
  end.directory_size = record.U32();
  end.directory_offset = record.U32();
  const std::uint16_t comment_len = record.U16();
  if (*found + kEndRecordLen + comment_len > tail_len) Fail(kZipBadArchive);
  return end;
}

struct Directory {
  std::uint64_t start = 0;   // in the file: every entry's data lies before it
  std::uint64_t prefix = 0;  // bytes in front of the archive, added to every offset
  std::string bytes;
  // Where each entry's header starts in `bytes`. A header is read again when its entry is
  // extracted, so that an entry costs four bytes of memory besides its share of the directory.
  std::vector<std::uint32_t> offsets;
};

// The central header at the cursor, with its name and extra field as views into the
// directory's bytes. Fails when it lacks its signature or runs past the directory.
CentralEntry ReadCentralHeader(LittleEndian& cursor, std::uint64_t prefix) {
  if (cursor.Remaining() < kCentralHeaderLen) Fail(kZipBadArchive);
  if (cursor.U32() != kCentralHeaderSignature) Fail(kZipBadArchive);
  CentralEntry entry;
  entry.made_by = cursor.U16();
  cursor.Skip(2);  // version needed to extract
  entry.flags = cursor.U16();
  entry.method = cursor.U16();
  entry.dos_time = cursor.U16();
  entry.dos_date = cursor.U16();
  entry.crc32 = cursor.U32();
  entry.compressed_size = cursor.U32();
  entry.uncompressed_size = cursor.U32();
  const std::uint16_t name_len = cursor.U16();
  const std::uint16_t extra_len = cursor.U16();
  const std::uint16_t comment_len = cursor.U16();
  cursor.Skip(4);  // disk number start, internal attributes
  entry.external_attributes = cursor.U32();
  entry.local_header_offset = prefix + cursor.U32();
  if (cursor.Remaining() < std::size_t{name_len} + extra_len + comment_len) {
    Fail(kZipBadArchive);
  }
  entry.name = cursor.Bytes(name_len);
  entry.extra = cursor.Bytes(extra_len);
  cursor.Skip(comment_len);
  return entry;
}

Directory ReadDirectory(files::PackageFile& package) {
  const EndRecord end = FindEndRecord(package);
  // This reader has no volume-change handler, wherever the package lies.
  if (end.this_disk != 0 || end.directory_disk != 0 || end.entries_on_disk != end.entry_count) {
    Fail(kZipNoVolumeHandler);
  }
  if ((end.entry_count == 0) != (end.directory_size == 0)) Fail(kZipBadArchive);
  // The directory lies right before the end record; where the record says it starts may be
  // off by the bytes in front of the archive, such as a self-extractor.
  if (end.directory_size > end.position) Fail(kZipBadArchive);
  const std::uint64_t directory_start = end.position - end.directory_size;
  if (end.directory_offset > directory_start) Fail(kZipBadArchive);
  const std::uint64_t prefix = directory_start - end.directory_offset;
  // Every header takes at least its fixed part: a count that cannot fit is a lie, and nothing
  // is allocated for it.
  if (std::uint64_t{end.entry_count} * kCentralHeaderLen > end.directory_size) {
    Fail(kZipBadArchive);
  }

  Directory directory;
  directory.start = directory_start;
  directory.prefix = prefix;
  directory.bytes.resize(end.directory_size);
  ReadExactly(package, directory_start, directory.bytes.data(), directory.bytes.size());
  directory.offsets.reserve(end.entry_count);
  LittleEndian cursor(directory.bytes);
  for (std::uint16_t i = 0; i < end.entry_count; ++i) {
    directory.offsets.push_back(static_cast<std::uint32_t>(cursor.Position()));
    ReadCentralHeader(cursor, prefix);
  }
  // A header beyond the count would be an entry that the count hides: the directory and the
  // end record disagree.
  if (cursor.Remaining() >= 4 && cursor.U32() == kCentralHeaderSignature) Fail(kZipBadArchive);
  return directory;
}

// A read-ahead window over the package: entries lie one after the other, so one read usually
// serves a local header, its data and the headers that follow.
class PackageWindow {
 public:
  PackageWindow(files::PackageFile& package, char* buffer) : package_(package), buffer_(buffer) {}

  // The bytes from `offset` on, at most `length` (no more than the buffer holds); fewer only at
  // the end of the file.
  std::string_view Read(std::uint64_t offset, std::size_t length) {
    if (offset < start_ || offset + length > start_ + filled_) {
      start_ = offset;
      filled_ = package_.ReadAt(offset, buffer_, kBufferLen);
    }
    const std::size_t skip = static_cast<std::size_t>(offset - start_);
    return std::string_view(buffer_ + skip, std::min(length, filled_ - skip));
  }

 private:
  files::PackageFile& package_;
  char* buffer_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// Checks the entry's local header against its central header and gives where its data starts.
// Header and data lie before the central directory.
std::uint64_t CheckLocalHeader(const CentralEntry& entry, PackageWindow& window,
                               std::uint64_t directory_start) {
  const std::uint64_t offset = entry.local_header_offset;
  LittleEndian header(window.Read(offset, kLocalHeaderLen));
  if (header.Remaining() < kLocalHeaderLen) Fail(kZipBadArchive);
  if (header.U32() != kLocalHeaderSignature) Fail(kZipBadArchive);
  header.Skip(2);  // version needed to extract
  const std::uint16_t flags = header.U16();
  const std::uint16_t method = header.U16();
  header.Skip(4);  // time and date: the central header's are the ones used
  const std::uint32_t crc32 = header.U32();
  const std::uint32_t compressed_size = header.U32();
  const std::uint32_t uncompressed_size = header.U32();
  const std::uint16_t name_len = header.U16();
  const std::uint16_t extra_len = header.U16();

  if (method != entry.method) Fail(kZipBadArchive);
  if ((flags ^ entry.flags) & (kFlagEncrypted | kFlagDescriptor)) Fail(kZipBadArchive);
  // Behind a data descriptor the local fields may be left zero.
  const auto agrees = [&](std::uint32_t local, std::uint32_t central) {
    return local == central || ((entry.flags & kFlagDescriptor) && local == 0);
  };
  if (!agrees(crc32, entry.crc32) || !agrees(compressed_size, entry.compressed_size) ||
      !agrees(uncompressed_size, entry.uncompressed_size)) {
    Fail(kZipBadArchive);
  }
  if (window.Read(offset + kLocalHeaderLen, name_len) != entry.name) Fail(kZipBadArchive);

  const std::uint64_t data_start = offset + kLocalHeaderLen + name_len + extra_len;
  if (data_start + entry.compressed_size > directory_start) Fail(kZipBadArchive);
  return data_start;
}

// The data descriptor after the entry's data, with or without its signature, must repeat the
// central header's CRC and sizes.
void CheckDescriptor(const CentralEntry& entry, PackageWindow& window, std::uint64_t at) {
  const std::string_view bytes = window.Read(at, kSignedDescriptorLen);
  const auto matches = [&](std::string_view fields) {
    if (fields.size() < kDescriptorLen) return false;
    LittleEndian descriptor(fields);
    return descriptor.U32() == entry.crc32 && descriptor.U32() == entry.compressed_size &&
           descriptor.U32() == entry.uncompressed_size;
  };
  const bool signed_form =
      bytes.size() >= 4 && LittleEndian(bytes.substr(0, 4)).U32() == kDescriptorSignature;
  if (signed_form && matches(bytes.substr(4))) return;
  if (matches(bytes)) return;
  Fail(kZipBadArchive);
}

bool IsFolderEntry(const CentralEntry& entry, const std::wstring& name) {
  // The directory attribute says so; a name that ends in a separator can only be a folder
  // too, as some writers leave the attribute out. The decoded name is looked at: in a
  // double-byte code page a backslash's byte may be the second half of a character.
  const bool trailing_separator = !name.empty() && (name.back() == L'/' || name.back() == L'\\');
  return (entry.external_attributes & kDosAttributeDirectory) || trailing_separator;
}

std::uint32_t UnixMode(const CentralEntry& entry) {
  return entry.made_by >> 8 == kHostUnix ? entry.external_attributes >> 16 : 0;
}

constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kUnixLink = 0120000;

std::optional<files::LocalTime> LocalTimeOf(std::uint16_t dos_date, std::uint16_t dos_time) {
  files::LocalTime time{1980 + (dos_date >> 9), (dos_date >> 5) & 0xf,  dos_date & 0x1f,
                        dos_time >> 11,         (dos_time >> 5) & 0x3f, (dos_time & 0x1f) * 2};
  static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = time.year % 4 == 0 && (time.year % 100 != 0 || time.year % 400 == 0);
  if (time.month < 1 || time.month > 12 || time.day < 1) return std::nullopt;
  if (time.day > kDaysInMonth[time.month - 1] || (time.month == 2 && !leap && time.day > 28)) {
    return std::nullopt;
  }
  if (time.hour > 23 || time.minute > 59 || time.second > 59) return std::nullopt;
  return time;
}

files::FileStamp StampOf(const CentralEntry& entry) {
  files::FileStamp stamp;
  stamp.modified = LocalTimeOf(entry.dos_date, entry.dos_time);
  stamp.dos_attributes = entry.external_attributes & 0xff;
  const std::uint32_t mode = UnixMode(entry);
  if ((mode & kUnixTypeMask) == kUnixRegular) stamp.unix_permissions = mode & 0777;
  return stamp;
}

// F with its trailing separators removed, a separator, and the entry's resolved path. An empty
// F is the current directory, not the root that a leading separator would make of it.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& relative) {
  if (folder.empty()) return relative;
  const std::size_t kept = folder.find_last_not_of(std::wstring{L'/', kPathSeparator});
  std::wstring path = kept == std::wstring::npos ? std::wstring() : folder.substr(0, kept + 1);
  if (relative.empty()) return path.empty() ? folder : path;
  path += kPathSeparator;
  path += relative;
  return path;
}

// The folder of a path that JoinPath made (empty: the current directory), and its name.
std::wstring FolderOf(const std::wstring& path) {
  const std::size_t last = path.rfind(kPathSeparator);
  if (last == std::wstring::npos) return std::wstring();
  return path.substr(0, last == 0 ? 1 : last);
}

// Whether `path` names a folder or file inside `base` (not `base` itself).
bool IsUnder(const std::wstring& path, const std::wstring& base) {
  if (base.empty()) return !path.empty() && path.front() != kPathSeparator;
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return false;
  return base.back() == kPathSeparator || path[base.size()] == kPathSeparator;
}

std::wstring_view NameOf(std::wstring_view path) {
  const std::size_t last = path.rfind(kPathSeparator);
  return last == std::wstring_view::npos ? path : path.substr(last + 1);
}

using NamesByFolder = std::unordered_map<std::wstring, std::unordered_set<std::wstring>>;

class Reader : public ZipArchiveReader {
 public:
  Reader(std::unique_ptr<files::FileSystem> files, std::unique_ptr<Inflater> inflater,
         files::Durability durability, std::unique_ptr<files::WriteOutWorker> worker)
      : files_(std::move(files)),
        inflater_(std::move(inflater)),
        durability_(durability),
        worker_(std::move(worker)) {}

  void Open(const std::wstring& path) override {
    Close();
    path_ = files_->AbsolutePath(path);
    std::unique_ptr<files::PackageFile> package = files_->OpenPackage(path);
    try {
      directory_ = ReadDirectory(*package);
    } catch (const ZipFault& fault) {
      throw CZipException(fault.cause, path_);
    }
    package_ = std::move(package);
  }

  std::int32_t EntryCount() const override {
    return static_cast<std::int32_t>(directory_.offsets.size());
  }

  bool ExtractEntry(std::int32_t index, const std::wstring& folder) override {
    landing_failed_ = false;
    try {
      Written written = Write(index, folder);
      return written.output ? Land(written) : written.extracted;
    } catch (const ZipFault& fault) {
      throw CZipException(fault.cause, path_);
    }
  }

  // Each file lands on the write-out thread while the next entry is inflated and written: entry
  // k is stamped and handed over once it is written, its write-out, close and move run on the
  // thread, and it is told of only once entry k + 1 is written and k has landed, so that waiting
  // for k's bytes to reach the disk costs little, and the flush of k's log line carries k + 1's
  // bytes on their way as well. Each file's steps keep their order: stamp, write-out, close,
  // move, log line. No more than two files are written and not yet landed at any time, as the
  // space check counts. Every entry is told of in order, and before a failure that a later entry
  // meets; a failure to land an entry stands in the place of a later entry's, as it would have
  // come first.
  void ExtractEntries(const std::wstring& folder, const Landed& landed) override {
    landing_failed_ = false;
    std::optional<Written> pending;
    const auto land_pending = [&] {
      if (!pending) return;
      Written last = std::move(*pending);
      pending.reset();
      landed(last.index, Land(last));
    };
    try {
      try {
        for (std::int32_t i = 0; i < EntryCount(); ++i) {
          Written written = Write(i, folder);
          if (written.output && written.overlapped) HandOver(written);
          land_pending();
          if (written.output && written.overlapped) {
            pending.emplace(std::move(written));
          } else if (written.output) {
            landed(i, Land(written));
          } else {
            landed(i, written.extracted);
          }
        }
      } catch (...) {
        land_pending();
        throw;
      }
      land_pending();
    } catch (const ZipFault& fault) {
      throw CZipException(fault.cause, path_);
    }
  }

  // The leftovers are swept on the way out, also when the extraction stopped at a failure.
  ~Reader() override {
    try {
      Close();
    } catch (...) {
      // Sweeping is tidying up: a failure there (memory) must not end the process.
    }
  }

  void Close() override {
    SweepLeftovers();
    package_.reset();
    window_.reset();
    directory_ = Directory();
    folders_.clear();
    volumes_by_folder_.clear();
    names_by_folder_.clear();
    log_volume_.reset();
    overlapped_by_folder_.clear();
    extraction_folders_.clear();
    written_folders_.clear();
  }

 private:
  // An entry as far as the reader takes it before the move of its file: its outcome when it has
  // no file (a folder, or an entry passed over), else its file, whole and checked, how it
  // reaches the disk, whether the next entry may be written before it is moved, and once it is
  // handed over, whether it took its stamp. The waits come after the file, so that they are
  // waited for before it goes.
  struct Written {
    std::int32_t index = 0;
    bool extracted = false;
    std::unique_ptr<files::OutputFile> output;
    files::Durability durability = files::Durability::kNone;
    bool overlapped = true;
    std::optional<bool> stamped;
    HandedWaits waits;
  };

  // What the reader knows of the file system of a folder under an extraction folder, and
  // whether the folder was there when it first looked.
  struct FolderVolume {
    std::optional<files::VolumeFacts> volume;
    bool existed = false;
  };

  // A written file's stamp, and where the update makes its files durable, the rest of its
  // landing handed to the write-out thread: the wait for its bytes, then its close and move. The
  // waits for the disk are the most of a small file's time, and the thread takes them all.
  void HandOver(Written& written) {
    written.stamped = written.output->ApplyStamp();
    if (written.durability == files::Durability::kNone) return;
    written.waits.Add(HandStep([file = written.output.get(), durability = written.durability] {
      files::WaitForBytes(*file, durability);
      files::PutInPlace(*file, durability);
    }));
  }

  // Hands `step` of a file's landing to the write-out thread. The extraction ends at the first
  // step that fails there, a piece of a file or a file's landing: every step after it fails
  // without being taken, so that no file after it, nor the rest of the same file, takes its
  // name.
  template <typename Step>
  std::future<void> HandStep(Step step) {
    return worker_->Hand([this, step = std::move(step)] {
      if (landing_failed_) {
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                "a write-out before it failed");
      }
      try {
        step();
      } catch (...) {
        landing_failed_ = true;
        throw;
      }
    });
  }

  // The file's last steps, up to the move over its final name, once what was handed over for it
  // has run; true unless its attributes could not be set.
  static bool Land(Written& written) {
    written.waits.Join();
    if (!written.stamped) return files::FinishFile(*written.output, written.durability);
    if (written.durability == files::Durability::kNone) {
      files::PutInPlace(*written.output, written.durability);
    }
    return *written.stamped;
  }

  Written Write(std::int32_t index, const std::wstring& folder) {
    if (!package_ || index < 0 || index >= EntryCount()) Fail(kZipGeneric);
    const std::wstring base = JoinPath(folder, std::wstring());
    Written written;
    written.index = index;
    written.overlapped = PrepareExtraction(base);
    written.extracted = WriteFile(written, base);
    return written;
  }

  // Writes the file of entry `written.index` into `written.output`, or gives the entry's
  // outcome when it has no file.
  bool WriteFile(Written& written, const std::wstring& folder) {
    LittleEndian header(std::string_view(directory_.bytes)
                            .substr(directory_.offsets[static_cast<std::size_t>(written.index)]));
    const CentralEntry entry = ReadCentralHeader(header, directory_.prefix);
    const std::wstring name = DecodeEntryName(entry, *files_);
    const auto relative = ResolveEntryPath(name, RulesIn(folder), kPathSeparator);
    if (!relative) return false;
    const std::wstring path = JoinPath(folder, *relative);

    if (IsFolderEntry(entry, name)) {
      if (MakeFolder(path, folder) != files::FolderChain::kFailed) {
        files_->SetFolderAttributes(path, entry.external_attributes & 0xff);
      }
      return true;
    }
    if (relative->empty()) return false;  // a file cannot take the folder's own place

    EnsureBuffers();
    const std::uint64_t data_start = CheckLocalHeader(entry, *window_, directory_.start);
    if (entry.flags & kFlagEncrypted) return false;
    if (entry.method != kMethodStored && entry.method != kMethodDeflated) Fail(kZipBadArchive);
    // No symbolic link is ever made from an entry, so no later entry can be written through one.
    if (files_->Rules() == files::NameRules::kPosix &&
        (UnixMode(entry) & kUnixTypeMask) == kUnixLink) {
      return false;
    }
    if (entry.flags & kFlagDescriptor) {
      CheckDescriptor(entry, *window_, data_start + entry.compressed_size);
    }

    // The file is written beside its final name and takes that name only once it is whole and
    // checked: when anything below fails, the output is dropped with what it wrote.
    PrepareParentFolder(folder, path);
    written.durability = DurabilityIn(FolderOf(path), folder);
    const files::FileStamp stamp = StampOf(entry);
    std::unique_ptr<files::OutputFile> output = files_->CreateOutputFile(path, stamp);
    // A large file's bytes are flushed piece by piece on the write-out thread while the rest of
    // it is inflated, so that the waits before its move and in its log line are for its last
    // piece alone.
    HandedWaits waits;
    std::uint64_t bytes = 0;
    std::uint64_t handed = 0;
    const bool in_pieces = written.durability != files::Durability::kNone;
    EntryStreams streams;
    streams.compressed = entry.compressed_size;
    streams.declared = entry.uncompressed_size;
    streams.crc = entry.crc32;
    streams.read = [&](std::uint64_t offset, std::size_t size) {
      return window_->Read(data_start + offset, size);
    };
    streams.write = [&](const char* data, std::size_t size) {
      output->Write(data, size);
      bytes += size;
      if (in_pieces && bytes - handed >= kPieceBytes) {
        waits.Add(HandStep([file = output.get(), offset = handed, length = bytes - handed] {
          file->FlushPiece(offset, length);
        }));
        handed = bytes;
      }
    };
    streams.restart = [&] {
      waits.Drop();
      output.reset();
      output = files_->CreateOutputFile(path, stamp);
      bytes = handed = 0;
    };
    const InflateResult result = entry.method == kMethodStored
                                     ? Copy(streams)
                                     : InflateEntry(*inflater_, output_.get(), kBufferLen, streams);
    if (result.fault) Fail(*result.fault);
    if (!result.complete) return false;
    if (result.crc != entry.crc32) Fail(kZipBadCrc);
    written.output = std::move(output);
    written.waits = std::move(waits);
    return true;
  }

  // Before the first file is written under the extraction folder `base`: whether the package
  // fits on the file systems that its files land on, and whether each file may be written while
  // the one before it waits for its move, which keeps two temporary files alive at once. A
  // package that cannot fit either way stops here, with no file touched, as a full disk stops an
  // extraction (std::system_error). A file system that does not answer is not checked. So does a
  // package that the file system would refuse a file of half way (see CheckRefusals).
  bool PrepareExtraction(const std::wstring& base) {
    const auto known = overlapped_by_folder_.find(base);
    if (known != overlapped_by_folder_.end()) return known->second;
    CheckRefusals(base);
    std::vector<files::PlannedVolume> volumes;
    std::vector<files::PlannedFile> planned;
    std::unordered_map<std::uint64_t, std::size_t> volume_index;
    // The folders of one pool may tell different allocation units (see the Linux VolumeOf): the
    // least of them.
    const auto index_of = [&](const files::VolumeFacts& facts) {
      const auto [at, added] = volume_index.emplace(facts.id, volumes.size());
      if (added) {
        volumes.push_back({.facts = facts});
      } else {
        std::uint64_t& unit = volumes[at->second].facts.allocation_unit;
        unit = std::min(unit, facts.allocation_unit);
      }
      return at->second;
    };
    std::set<std::wstring> folders_written;
    ForEachPlannedFile(
        base,
        [&](const std::wstring& path, std::size_t volume, std::uint64_t size) {
          planned.push_back({.volume = volume, .size = size, .name_length = NameOf(path).size()});
          if (folders_written.insert(FolderOf(path)).second) ++volumes[volume].folders_written;
        },
        index_of);
    for (const auto& [folder, facts] : volumes_by_folder_) {
      if (!facts.existed && facts.volume && IsUnder(folder, base)) {
        ++volumes[index_of(*facts.volume)].new_folders;
      }
    }
    AddLogLines(volumes);
    files::Fit fit = files::FitOnVolumes(volumes, planned);
    // Only a package that does not fit as if every file were new pays a look at each file it
    // replaces, and at what that frees. A name that the package writes twice replaces its own
    // earlier file the second time.
    if (fit != files::Fit::kOverlapped) {
      std::unordered_map<std::wstring, std::uint64_t> written_before;
      std::size_t k = 0;
      ForEachPlannedFile(
          base,
          [&](const std::wstring& path, std::size_t volume, std::uint64_t size) {
            files::PlannedFile& file = planned[k++];
            const auto earlier = written_before.find(path);
            const auto old =
                earlier != written_before.end()
                    ? std::optional(files::OldFileSpace{.bytes = earlier->second, .inode = true})
                    : files_->SpaceOfOldFile(path);
            written_before[path] = size;
            if (!old) return;
            file.replaces = true;
            if (!volumes[volume].facts.frees_replaced) return;
            file.freed = old->bytes;
            file.frees_inode = old->inode;
          },
          index_of);
      fit = files::FitOnVolumes(volumes, planned);
    }
    if (fit == files::Fit::kNone) {
      throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                              "the package does not fit");
    }
    const bool overlapped = fit == files::Fit::kOverlapped;
    overlapped_by_folder_.emplace(base, overlapped);
    return overlapped;
  }

  // The rules by which the names of the package are read under the extraction folder `base`:
  // those of its file system, looked at once. On Linux a FAT or exFAT drive takes the names that
  // Windows takes, and passes over what Windows passes over (a device's name, a stream).
  files::NameRules RulesIn(const std::wstring& base) { return NamesIn(base).rules; }

  const files::NameLimits& NamesIn(const std::wstring& base) {
    const auto known = names_by_folder_.find(base);
    if (known != names_by_folder_.end()) return known->second;
    return names_by_folder_.emplace(base, files_->NamesIn(base)).first->second;
  }

  // Before the first file is written under `base`: what could refuse one of the package's files
  // half way, whatever the space (see files::CheckRefusals). Entries that the reader passes over
  // or refuses before their file is made are left out, as the space check leaves them out.
  void CheckRefusals(const std::wstring& base) {
    files::PlannedNames planned;
    for (const std::uint32_t offset : directory_.offsets) {
      LittleEndian header(std::string_view(directory_.bytes).substr(offset));
      const CentralEntry entry = ReadCentralHeader(header, directory_.prefix);
      const std::wstring name = DecodeEntryName(entry, *files_);
      auto relative = ResolveEntryPath(name, RulesIn(base), kPathSeparator);
      if (!relative || relative->empty()) continue;
      if (IsFolderEntry(entry, name)) {
        planned.folders.push_back(std::move(*relative));
      } else if (MostBytesWritten(entry)) {
        planned.files.push_back(std::move(*relative));
      }
    }
    files::CheckRefusals(*files_, base, kPathSeparator, NamesIn(base), planned);
  }

  // The log writes a line for each entry, on its own file system: counted where it shares a
  // space pool with the package's files, and on every volume where either pool cannot be told.
  void AddLogLines(std::vector<files::PlannedVolume>& volumes) {
    const std::optional<files::VolumeFacts>& log = LogVolume();
    if (!log) return;
    for (files::PlannedVolume& volume : volumes) {
      if (volume.facts.id == log->id || !volume.facts.pool_certain || !log->pool_certain) {
        volume.log_lines = static_cast<std::uint64_t>(EntryCount());
      }
    }
  }

  // Calls `visit` with the path, the volume's index (from `index_of`) and the most bytes of every
  // file that the package writes under `base`, in order, on a file system that answers. Folder
  // entries are looked at too, so that the folders they make are counted.
  template <typename Visit, typename IndexOf>
  void ForEachPlannedFile(const std::wstring& base, Visit visit, IndexOf index_of) {
    for (const std::uint32_t offset : directory_.offsets) {
      LittleEndian header(std::string_view(directory_.bytes).substr(offset));
      const CentralEntry entry = ReadCentralHeader(header, directory_.prefix);
      const std::wstring name = DecodeEntryName(entry, *files_);
      const auto relative = ResolveEntryPath(name, RulesIn(base), kPathSeparator);
      if (!relative || relative->empty()) continue;
      const std::wstring path = JoinPath(base, *relative);
      if (IsFolderEntry(entry, name)) {
        VolumeOfFolder(path, base);
        continue;
      }
      const auto size = MostBytesWritten(entry);
      if (!size) continue;
      const FolderVolume& folder = VolumeOfFolder(FolderOf(path), base);
      if (folder.volume) visit(path, index_of(*folder.volume), *size);
    }
  }

  // The most bytes that the entry's file can take; none when the reader passes the entry over or
  // refuses it before its file is made. A size that only a damaged package or a ZIP64 one (whose
  // sizes read 0xFFFFFFFF here) declares must not stop the whole package for want of space
  // before the entry fails as it would: a stored entry writes no more than its data, and deflate
  // makes at most 1032 bytes of each byte of its stream.
  std::optional<std::uint64_t> MostBytesWritten(const CentralEntry& entry) const {
    constexpr std::uint64_t kMostDeflateRatio = 1032;
    if (entry.flags & kFlagEncrypted) return std::nullopt;
    if (entry.method != kMethodStored && entry.method != kMethodDeflated) return std::nullopt;
    if (files_->Rules() == files::NameRules::kPosix &&
        (UnixMode(entry) & kUnixTypeMask) == kUnixLink) {
      return std::nullopt;
    }
    if (entry.local_header_offset + kLocalHeaderLen + entry.name.size() + entry.compressed_size >
        directory_.start) {
      return std::nullopt;
    }
    const std::uint64_t most = entry.method == kMethodStored
                                   ? entry.compressed_size
                                   : std::uint64_t{entry.compressed_size} * kMostDeflateRatio;
    return std::min<std::uint64_t>(entry.uncompressed_size, most);
  }

  // The file system of `folder` under the extraction folder `base`: its own when it is there,
  // else that of its parent, where it will be made. One look per folder: a folder inside the
  // extraction folder may be another file system (a mount point, a junction to another drive),
  // with its own free space and its own flushes.
  const FolderVolume& VolumeOfFolder(const std::wstring& folder, const std::wstring& base) {
    const auto known = volumes_by_folder_.find(folder);
    if (known != volumes_by_folder_.end()) return known->second;
    FolderVolume facts{.volume = files_->VolumeOf(folder)};
    facts.existed = facts.volume.has_value();
    if (!facts.volume && IsUnder(folder, base)) {
      facts.volume = VolumeOfFolder(FolderOf(folder), base).volume;
    }
    return volumes_by_folder_.emplace(folder, std::move(facts)).first->second;
  }

  // How files that land in `folder` under `base` reach the disk: decided by its file system and
  // the log's.
  files::Durability DurabilityIn(const std::wstring& folder, const std::wstring& base) {
    if (durability_ != files::Durability::kByLogFlush) return durability_;
    return files::DurabilityFor(durability_, VolumeOfFolder(folder, base).volume, LogVolume());
  }

  // The log's file system, asked once; none when there is no log or it cannot be told.
  const std::optional<files::VolumeFacts>& LogVolume() {
    if (!log_volume_) {
      const std::wstring log_folder = LogFileFolder();
      log_volume_ = log_folder.empty() ? std::nullopt : files_->VolumeOf(log_folder);
    }
    return *log_volume_;
  }

  // Calls `visit` with the central header and the resolved path under the extraction folder
  // `base` of every entry that is a file (not a folder) with a path of its own.
  template <typename Visit>
  void ForEachFileEntry(const std::wstring& base, Visit visit) {
    for (const std::uint32_t offset : directory_.offsets) {
      LittleEndian header(std::string_view(directory_.bytes).substr(offset));
      const CentralEntry entry = ReadCentralHeader(header, directory_.prefix);
      const std::wstring name = DecodeEntryName(entry, *files_);
      const auto relative = ResolveEntryPath(name, RulesIn(base), kPathSeparator);
      if (!relative || relative->empty() || IsFolderEntry(entry, name)) continue;
      visit(entry, *relative);
    }
  }

  void EnsureBuffers() {
    if (!input_) input_ = std::make_unique<char[]>(kBufferLen);
    if (!output_) output_ = std::make_unique<char[]>(kBufferLen);
    if (!window_) window_ = std::make_unique<PackageWindow>(*package_, input_.get());
  }

  // Makes the folder of the file at `path`, under the extraction folder `folder`, and marks it
  // to be swept of the helper's leftovers when the reader is done. Each folder is made once: a
  // package of many small files would otherwise spend as much time on finding its folders made
  // as on writing its files. The map grows with the folders named in the directory, so with the
  // directory's size.
  void PrepareParentFolder(const std::wstring& folder, const std::wstring& path) {
    extraction_folders_.insert(folder);
    std::wstring parent = FolderOf(path);
    auto known = folders_.find(parent);
    if (known == folders_.end()) {
      // The current directory and the root are there.
      const bool made_now =
          parent.size() > 1 && MakeFolder(parent, folder) == files::FolderChain::kMade;
      known = folders_.emplace(parent, made_now).first;
    }
    if (!known->second) written_folders_.insert(std::move(parent));
  }

  // Makes `folder` under the extraction folder `base` a level at a time, so that the parent of
  // each folder it makes is known. A new folder's name lies in its parent, which no flush of a
  // file in the new folder carries on FAT and exFAT: where files are flushed one by one, the
  // parent is flushed too, before any file in the folder is told of. A folder that this update
  // made holds nothing that an earlier update left, so it is not swept: a fresh install lists
  // no folder but the one it was given.
  files::FolderChain MakeFolder(const std::wstring& folder, const std::wstring& base) {
    const auto known = folders_.find(folder);
    if (known != folders_.end()) {
      return known->second ? files::FolderChain::kMade : files::FolderChain::kExisting;
    }
    const std::wstring parent = FolderOf(folder);
    if (IsUnder(parent, base) && MakeFolder(parent, base) == files::FolderChain::kFailed) {
      return files::FolderChain::kFailed;
    }
    const files::FolderChain made = files_->CreateFolderChain(folder);
    if (made == files::FolderChain::kFailed) return made;
    folders_[folder] = made == files::FolderChain::kMade;
    if (made == files::FolderChain::kMade &&
        DurabilityIn(parent, base) == files::Durability::kFlushEachFile) {
      files_->FlushFolder(parent);
    }
    return made;
  }

  // Each folder written into is listed once, at the end, so that an aside file whose program
  // ended during the update goes too. A leftover is rare, and the names that the package
  // writes are looked up only when one is found, so that a package of many thousand files
  // costs no more than the listing of its folders.
  void SweepLeftovers() {
    std::optional<NamesByFolder> written;
    for (const std::wstring& folder : written_folders_) {
      files::RemoveLeftovers(*files_, folder, [&](std::wstring_view kept_name) {
        if (!written) written = FileNamesByFolder();
        const auto names = written->find(folder);
        return names != written->end() && names->second.count(std::wstring(kept_name)) > 0;
      });
    }
  }

  // The kept name (see KeptName) of every file that the package writes, by the folder it goes
  // to, under each folder that it was extracted into.
  NamesByFolder FileNamesByFolder() {
    NamesByFolder names;
    for (const std::wstring& folder : extraction_folders_) {
      ForEachFileEntry(folder, [&](const CentralEntry&, const std::wstring& relative) {
        const std::wstring path = JoinPath(folder, relative);
        names[FolderOf(path)].emplace(files::KeptName(NameOf(path)));
      });
    }
    return names;
  }

  // A stored entry's bytes as they lie; no more than the declared size is written.
  InflateResult Copy(const EntryStreams& streams) {
    InflateResult result;
    const std::uint64_t length = std::min(streams.compressed, streams.declared);
    for (std::uint64_t done = 0; done < length;) {
      const std::string_view chunk = streams.read(
          done, static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kBufferLen)));
      if (chunk.empty()) Fail(kZipBadArchive);
      result.crc = inflater_->Checksum(result.crc, chunk);
      streams.write(chunk.data(), chunk.size());
      done += chunk.size();
    }
    result.complete = streams.compressed >= streams.declared;
    return result;
  }

  std::unique_ptr<files::FileSystem> files_;
  std::unique_ptr<Inflater> inflater_;
  const files::Durability durability_;
  const std::unique_ptr<files::WriteOutWorker> worker_;
  // Set on the write-out thread when a step of a file's landing fails (see HandStep).
  std::atomic<bool> landing_failed_{false};
  std::wstring path_;
  std::unique_ptr<files::PackageFile> package_;
  Directory directory_;
  std::unique_ptr<char[]> input_;
  std::unique_ptr<char[]> output_;
  std::unique_ptr<PackageWindow> window_;
  // The folders made or found, each with whether this update made it.
  std::unordered_map<std::wstring, bool> folders_;
  // The names that the file system of each extraction folder takes, looked at once.
  std::unordered_map<std::wstring, files::NameLimits> names_by_folder_;
  // The file system of each folder that the package writes into, looked at once.
  std::unordered_map<std::wstring, FolderVolume> volumes_by_folder_;
  // The log's file system, once asked; none when there is no log or it cannot be told.
  std::optional<std::optional<files::VolumeFacts>> log_volume_;
  // For each folder given to ExtractEntry: whether each file may be written while the one
  // before it waits for its move (see PrepareExtraction).
  std::unordered_map<std::wstring, bool> overlapped_by_folder_;
  // Where files were written: the folders given to ExtractEntry, and the folders of the files.
  std::set<std::wstring> extraction_folders_;
  std::set<std::wstring> written_folders_;
};

}  // namespace

std::unique_ptr<ZipArchiveReader> MakeZipReader(std::unique_ptr<files::FileSystem> files,
                                                std::unique_ptr<Inflater> inflater,
                                                files::Durability durability,
                                                std::unique_ptr<files::WriteOutWorker> worker) {
  return std::make_unique<Reader>(std::move(files), std::move(inflater), durability,
                                  std::move(worker));
}

}  // namespace vandrel::zip
