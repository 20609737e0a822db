#pragma once

// The records of a ZIP archive as PKWARE's APPNOTE lays them out: single volume, no ZIP64.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/FileSystem.h"
#include "files/PackageFault.h"
#include "zip/ZipReader.h"

namespace vandrel::zip {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

constexpr std::size_t kLocalHeaderLen = 30;    // + name + extra
constexpr std::size_t kCentralHeaderLen = 46;  // + name + extra + comment
constexpr std::size_t kEndRecordLen = 22;      // + comment
constexpr std::size_t kMaxCommentLen = 0xffff;
constexpr std::size_t kDescriptorLen = 12;        // crc, compressed and uncompressed size
constexpr std::size_t kSignedDescriptorLen = 16;  // the same behind its signature

constexpr std::uint16_t kFlagEncrypted = 1 << 0;
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;

constexpr std::uint16_t kExtraUnicodePath = 0x7075;  // Info-ZIP: version, name CRC, UTF-8 name

constexpr std::uint32_t kDosAttributeDirectory = 0x10;
constexpr std::uint8_t kHostUnix = 3;  // the high byte of "version made by"

// The fields of a central directory header that the reader uses. The name and extra field are
// views into the directory's bytes, which live as long as the open archive.
struct CentralEntry {
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;  // in the file: the prefix is already added
  std::string_view name;
  std::string_view extra;
};

// Reads little-endian fields from a span of bytes. Reading past the end is the caller's fault:
// every span is checked for length before its fields are read.
class LittleEndian {
 public:
  explicit LittleEndian(std::string_view bytes) : bytes_(bytes) {}

  std::uint16_t U16() {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + position_);
    position_ += 2;
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
  }
  std::uint32_t U32() {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + position_);
    position_ += 4;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  std::string_view Bytes(std::size_t count) {
    std::string_view taken = bytes_.substr(position_, count);
    position_ += count;
    return taken;
  }
  void Skip(std::size_t count) { position_ += count; }
  std::size_t Remaining() const { return bytes_.size() - position_; }
  std::size_t Position() const { return position_; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// A fault in the archive, raised anywhere in the reader and turned into CZipException, with the
// package's path, where the reader's operations return. It is the package's own: the files
// written before it still land.
struct ZipFault : files::PackageFault {
  explicit ZipFault(ZipCause fault) : cause(fault) {}
  ZipCause cause;
};

[[noreturn]] inline void Fail(ZipCause cause) { throw ZipFault{cause}; }

// The central directory, read whole when the package is opened.
struct Directory {
  std::uint64_t start = 0;   // in the file: every entry's data lies before it
  std::uint64_t prefix = 0;  // bytes in front of the archive, added to every offset
  std::string bytes;
  // Where each entry's header starts in `bytes`. A header is read again when its entry is
  // extracted, so that an entry costs four bytes of memory besides its share of the directory.
  std::vector<std::uint32_t> offsets;
};

// Finds the end record and reads the directory that it points to, checking every header's
// length and signature, and that no two entries' local headers and data overlap or run into the
// directory. Fails (ZipFault) with the cause of a damaged or unsupported archive; throws
// std::system_error when the package cannot be read.
Directory ReadDirectory(files::PackageFile& package);

// The central header of entry `index` of the directory.
CentralEntry EntryAt(const Directory& directory, std::size_t index);

// A read-ahead window over the package: entries lie one after the other, so one read usually
// serves a local header, its data and the headers that follow.
class PackageWindow {
 public:
  PackageWindow(files::PackageFile& package, char* buffer, std::size_t length)
      : package_(package), buffer_(buffer), length_(length) {}

  // The bytes from `offset` on, at most `length` (no more than the buffer holds); fewer only at
  // the end of the file.
  std::string_view Read(std::uint64_t offset, std::size_t length);

 private:
  files::PackageFile& package_;
  char* buffer_;
  std::size_t length_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// Checks the entry's local header against its central header and gives where its data starts.
// Header and data lie before the central directory, which starts at `directory_start`.
std::uint64_t CheckLocalHeader(const CentralEntry& entry, PackageWindow& window,
                               std::uint64_t directory_start);

// The data descriptor at `at`, after the entry's data, with or without its signature, must
// repeat the central header's CRC and sizes.
void CheckDescriptor(const CentralEntry& entry, PackageWindow& window, std::uint64_t at);

// Whether the entry is a folder: the directory attribute says so, or its decoded `name` ends in
// a separator.
bool IsFolderEntry(const CentralEntry& entry, const std::wstring& name);

// Whether the entry was made on Unix as a symbolic link.
bool IsUnixLink(const CentralEntry& entry);

// The last-write time, DOS attributes and Unix permission bits that the entry gives its file.
files::FileStamp StampOf(const CentralEntry& entry);

// The most bytes that a stored or deflated entry of an open directory can write.
std::uint64_t MostBytesOf(const CentralEntry& entry);

}  // namespace vandrel::zip
