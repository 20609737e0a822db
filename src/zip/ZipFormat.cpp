#include "zip/ZipFormat.h"

#include <algorithm>

namespace vandrel::zip {
namespace {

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

constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kUnixLink = 0120000;

std::uint32_t UnixMode(const CentralEntry& entry) {
  return entry.made_by >> 8 == kHostUnix ? entry.external_attributes >> 16 : 0;
}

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

// Where an entry's local header and data lie, at the least: from its header's offset over the
// header's fixed part, its name and its data. The local header's extra field can only make the
// span longer.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

Span SpanOf(const CentralEntry& entry) {
  const std::uint64_t start = entry.local_header_offset;
  return {start, start + kLocalHeaderLen + entry.name.size() + entry.compressed_size};
}

// No entry may start inside another, nor run into the directory: entries whose data overlap let
// a small package write its bytes again and again (50 central headers that pointed at one
// 16 MiB entry of a 19 KB package wrote 800 MiB). The spans come from the headers already read,
// sorted by where they start: no byte of the package is read again.
void CheckEntriesApart(std::vector<Span>& spans, std::uint64_t directory_start) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  std::uint64_t taken_up_to = 0;
  for (const Span& span : spans) {
    if (span.start < taken_up_to) Fail(kZipBadArchive);
    taken_up_to = span.end;
  }
  if (taken_up_to > directory_start) Fail(kZipBadArchive);
}

}  // namespace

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
  std::vector<Span> spans;
  spans.reserve(end.entry_count);
  LittleEndian cursor(directory.bytes);
  for (std::uint16_t i = 0; i < end.entry_count; ++i) {
    directory.offsets.push_back(static_cast<std::uint32_t>(cursor.Position()));
    spans.push_back(SpanOf(ReadCentralHeader(cursor, prefix)));
  }
  // A header beyond the count would be an entry that the count hides: the directory and the
  // end record disagree.
  if (cursor.Remaining() >= 4 && cursor.U32() == kCentralHeaderSignature) Fail(kZipBadArchive);
  CheckEntriesApart(spans, directory_start);
  return directory;
}

CentralEntry EntryAt(const Directory& directory, std::size_t index) {
  LittleEndian header(std::string_view(directory.bytes).substr(directory.offsets[index]));
  return ReadCentralHeader(header, directory.prefix);
}

std::string_view PackageWindow::Read(std::uint64_t offset, std::size_t length) {
  if (offset < start_ || offset + length > start_ + filled_) {
    start_ = offset;
    filled_ = package_.ReadAt(offset, buffer_, length_);
  }
  const std::size_t skip = static_cast<std::size_t>(offset - start_);
  return std::string_view(buffer_ + skip, std::min(length, filled_ - skip));
}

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

bool IsUnixLink(const CentralEntry& entry) {
  return (UnixMode(entry) & kUnixTypeMask) == kUnixLink;
}

files::FileStamp StampOf(const CentralEntry& entry) {
  files::FileStamp stamp;
  stamp.modified = LocalTimeOf(entry.dos_date, entry.dos_time);
  stamp.dos_attributes = entry.external_attributes & 0xff;
  const std::uint32_t mode = UnixMode(entry);
  if ((mode & kUnixTypeMask) == kUnixRegular) stamp.unix_permissions = mode & 0777;
  return stamp;
}

// A size that only a damaged package declares must not stop the whole package for want of space
// before the entry fails as it would. The open has made sure that the entry's data lie in the
// package: a stored entry writes no more than its data, and deflate makes at most 1032 bytes of
// each byte of its stream.
std::uint64_t MostBytesOf(const CentralEntry& entry) {
  constexpr std::uint64_t kMostDeflateRatio = 1032;
  const std::uint64_t most = entry.method == kMethodStored
                                 ? entry.compressed_size
                                 : std::uint64_t{entry.compressed_size} * kMostDeflateRatio;
  return std::min<std::uint64_t>(entry.uncompressed_size, most);
}

}  // namespace vandrel::zip
