#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace vandrel {

// Why the ZIP reader gave up on a package. The numbers are the ones the log shows.
enum ZipCause : std::int32_t {
  kZipGeneric = 1,           // anything no other cause names
  kZipInflateStreamEnd = 2,  // 2..9: zlib returned 1, 2, -1, -2, -3, -4, -5, -6
  kZipInflateNeedDict = 3,
  kZipInflateErrno = 4,
  kZipInflateStreamError = 5,
  kZipInflateDataError = 6,
  kZipInflateMemError = 7,
  kZipInflateBufError = 8,
  kZipInflateVersionError = 9,
  kZipBadArchive = 10,  // a damaged archive: a header, record or descriptor that does not fit
  kZipBadCrc = 11,
  kZipNoVolumeHandler = 12,
  kZipVolumeChangeRefused = 13,
  kZipBadPassword = 17,
  kZipNotAnArchive = 18,  // no end-of-central-directory record
};

// The reader's own failure: a cause and the package's absolute path. Any other failure (a
// file that cannot be opened, read or written) arrives as an exception of another kind.
class CZipException {
 public:
  CZipException(std::int32_t cause, std::wstring file_path)
      : cause_(cause), file_path_(std::move(file_path)) {}
  std::int32_t cause() const { return cause_; }
  const std::wstring& file_path() const { return file_path_; }

 private:
  std::int32_t cause_;
  std::wstring file_path_;
};

// Reads one ZIP package: open, count, extract entries one by one, close. Destroying the reader
// releases the package too, also after a failure.
class ZipArchiveReader {
 public:
  // Told each entry's outcome, as ExtractEntry gives it, once that outcome is final.
  using Landed = std::function<void(std::int32_t index, bool extracted)>;

  virtual ~ZipArchiveReader() = default;
  virtual void Open(const std::wstring& path) = 0;
  virtual std::int32_t EntryCount() const = 0;
  // Extracts entry `index` (from 0) under `folder`: true when it was written, false when it
  // was passed over (encrypted, escaping its folder, shorter than declared, attributes that
  // cannot be set); throws on a failure that ends the extraction.
  virtual bool ExtractEntry(std::int32_t index, const std::wstring& folder) = 0;
  // Extracts every entry under `folder`, in order, and tells `landed` of each in the same order,
  // once its file has taken its name; throws on a failure that ends the extraction, after
  // telling of every entry before it. A reader may write an entry while the one before it is
  // still on its way to the disk; this one lands each entry before it writes the next.
  virtual void ExtractEntries(const std::wstring& folder, const Landed& landed) {
    for (std::int32_t i = 0; i < EntryCount(); ++i) landed(i, ExtractEntry(i, folder));
  }
  virtual void Close() = 0;
};

namespace files {
class HeldFileBudget;
}

// The reader over the file system of the platform this program was built for, waiting out held
// files within `held_files` where the platform refuses operations on them (see
// files::MakeFileSystem), or within an allowance of its own.
std::unique_ptr<ZipArchiveReader> CreateZipReader();
std::unique_ptr<ZipArchiveReader> CreateZipReader(files::HeldFileBudget& held_files);

}  // namespace vandrel
