/*
 * Turns a ZipSpec into the bytes of an archive. One loop over the entries fills two strings side
 * by side: local headers, data and descriptors go to the archive, central headers to the
 * directory. The directory is appended once the loop is done, then the end record and the comment,
 * and the prefix goes in front last. Values come from the entry's data unless the spec overrides
 * them, and nothing checks that they agree.
 */
#include "zip/ZipBuilder.h"

#include <zlib.h>

#include <stdexcept>

namespace vandrel::testing {
namespace {

// Low byte first, as ZIP stores numbers; bits above the sixteenth are dropped. Put32 builds on
// this, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void Put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8 & 0xff);
}

void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

}  // namespace

std::string Deflate(std::string_view data) {
  z_stream stream{};
  // Negative window bits make zlib write a raw stream, without its own header and checksum.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The bound is the most this stream can need for the input, so a single Z_FINISH call has room
  // to end it. The string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::uint32_t Crc32(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string BuildZip(const ZipSpec& spec) {
  std::string archive;
  std::string directory;
  std::vector<std::uint32_t> offsets;
  for (std::size_t i = 0; i < spec.entries.size(); ++i) {
    const ZipEntrySpec& entry = spec.entries[i];
    const std::string payload = entry.payload       ? *entry.payload
                                : entry.method == 8 ? Deflate(entry.data)
                                                    : entry.data;
    // Taken over the data, not the payload: an entry with a replaced payload still declares the
    // CRC of the bytes it claims to hold.
    const std::uint32_t crc = entry.crc.value_or(Crc32(entry.data));
    const std::uint32_t compressed =
        entry.compressed_size.value_or(static_cast<std::uint32_t>(payload.size()));
    const std::uint32_t uncompressed =
        entry.uncompressed_size.value_or(static_cast<std::uint32_t>(entry.data.size()));
    const std::uint16_t flags = entry.flags | (entry.descriptor != Descriptor::kNone ? 1 << 3 : 0);
    const bool deferred = entry.descriptor != Descriptor::kNone;
    const std::string& local_name = entry.local_name ? *entry.local_name : entry.name;
    // The list holds earlier entries only, so an index to this entry or a later one makes at()
    // throw.
    const auto offset = entry.shares_data_of ? offsets.at(*entry.shares_data_of)
                                             : static_cast<std::uint32_t>(archive.size());
    // Sharing entries are recorded too, which keeps indexes equal to entry numbers.
    offsets.push_back(offset);
    if (!entry.shares_data_of) {
      Put32(archive, entry.local_signature.value_or(0x04034b50));
      Put16(archive, 20);
      Put16(archive, flags);
      Put16(archive, entry.local_method.value_or(entry.method));
      Put16(archive, entry.dos_time);
      Put16(archive, entry.dos_date);
      // With a descriptor the local CRC and sizes are zero and the true ones follow the data;
      // local_crc then has no effect.
      Put32(archive, deferred ? 0 : entry.local_crc.value_or(crc));
      Put32(archive, deferred ? 0 : compressed);
      Put32(archive, deferred ? 0 : uncompressed);
      Put16(archive, static_cast<std::uint32_t>(local_name.size()));
      Put16(archive, static_cast<std::uint32_t>(entry.extra.size()));
      archive += local_name;
      archive += entry.extra;
      archive += payload;
      if (entry.descriptor == Descriptor::kSigned) Put32(archive, 0x08074b50);
      if (deferred) {
        Put32(archive, entry.descriptor_crc.value_or(crc));
        Put32(archive, compressed);
        Put32(archive, uncompressed);
      }
    }

    Put32(directory, i == 0 ? spec.central_signature.value_or(0x02014b50) : 0x02014b50);
    Put16(directory, entry.made_by);
    Put16(directory, 20);
    Put16(directory, flags);
    Put16(directory, entry.method);
    Put16(directory, entry.dos_time);
    Put16(directory, entry.dos_date);
    Put32(directory, crc);
    Put32(directory, compressed);
    Put32(directory, uncompressed);
    Put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    Put16(directory, static_cast<std::uint32_t>(entry.extra.size()));
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk number start
    Put16(directory, 0);  // internal attributes
    Put32(directory, entry.external);
    Put32(directory, offset);
    directory += entry.name;
    directory += entry.extra;
  }

  // Must be read before the directory is appended. The prefix is not counted, so offsets stay
  // relative to the archive's first byte.
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  const auto count = static_cast<std::uint16_t>(spec.entries.size());
  Put32(archive, 0x06054b50);
  Put16(archive, spec.disk_number.value_or(0));
  Put16(archive, 0);
  Put16(archive, spec.entry_count.value_or(count));
  Put16(archive, spec.entry_count.value_or(count));
  Put32(archive, spec.directory_size.value_or(static_cast<std::uint32_t>(directory.size())));
  Put32(archive, spec.directory_offset.value_or(directory_offset));
  Put16(archive, spec.comment_length.value_or(static_cast<std::uint16_t>(spec.comment.size())));
  archive += spec.comment;
  return spec.prefix + archive;
}

}  // namespace vandrel::testing
