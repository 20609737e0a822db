#pragma once

// Writes ZIP archives field by field, so that every damaged or hostile archive a test needs is
// a few lines: each field can be set to a value that disagrees with the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::testing {

enum class Descriptor { kNone, kSigned, kUnsigned };

struct ZipEntrySpec {
  std::string name;
  std::string data;  // the entry's uncompressed bytes
  std::uint16_t method = 8;
  std::uint16_t flags = 0;
  std::uint16_t made_by = 20;       // MS-DOS host, version 2.0
  std::uint32_t external = 0x20;    // the archive attribute
  std::uint16_t dos_time = 0x7a0f;  // 15:16:30
  std::uint16_t dos_date = 0x5b8f;  // 2025-12-15
  std::string extra;
  Descriptor descriptor = Descriptor::kNone;

  // The bytes stored as the entry's data in place of those that `method` makes from `data`.
  std::optional<std::string> payload;
  // Central header fields in place of the true ones.
  std::optional<std::uint32_t> crc;
  std::optional<std::uint32_t> compressed_size;
  std::optional<std::uint32_t> uncompressed_size;
  // Local header fields and data descriptor fields that disagree with the central header.
  std::optional<std::uint32_t> local_signature;
  std::optional<std::uint16_t> local_method;
  std::optional<std::string> local_name;
  std::optional<std::uint32_t> local_crc;
  std::optional<std::uint32_t> descriptor_crc;
  // An earlier entry whose local header and data this central header points at, in place of
  // its own: the entry writes nothing before the directory.
  std::optional<std::size_t> shares_data_of;
};

struct ZipSpec {
  std::vector<ZipEntrySpec> entries;
  std::string prefix;  // bytes in front of the archive; offsets do not count them
  std::string comment;
  // End record fields in place of the true ones.
  std::optional<std::uint16_t> disk_number;
  std::optional<std::uint16_t> entry_count;
  std::optional<std::uint32_t> directory_size;
  std::optional<std::uint32_t> directory_offset;
  std::optional<std::uint16_t> comment_length;
  std::optional<std::uint32_t> central_signature;  // of the first central header
};

std::string BuildZip(const ZipSpec& spec);

// Raw deflate (no zlib header), as ZIP stores it.
std::string Deflate(std::string_view data);

std::uint32_t Crc32(std::string_view data);

}  // namespace vandrel::testing
