#pragma once

// The records of a ZIP archive as PKWARE's APPNOTE lays them out: single volume, no ZIP64.

#include <cstddef>
#include <cstdint>
#include <string_view>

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

}  // namespace vandrel::zip
