#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HeldFileBudget.h"

namespace vandrel::platform {

// How the file system turns a name into a file. Windows drops trailing dots and spaces from
// each part ("..  " is ".."), opens a device for CON, NUL, COM1 and the like, and reads
// "name:stream" as an alternate data stream; Linux takes every byte but "/" and NUL as it is.
enum class ZipNameRules { kWindows, kPosix };

// A DOS date and time, read as local time.
struct ZipLocalTime {
  int year, month, day, hour, minute, second;
};

// What an extracted file is given besides its bytes.
struct ZipFileStamp {
  // Last-write time; none when the entry's DOS date is not a date, and the file keeps now.
  std::optional<ZipLocalTime> modified;
  // MS-DOS attributes from the low byte of the external attributes: read-only, hidden, system,
  // archive.
  std::uint32_t dos_attributes = 0;
  // Permission bits of a regular file made on a Unix host, without set-user-id, set-group-id
  // and sticky; none for every other entry.
  std::optional<std::uint32_t> unix_permissions;
};

// The package, open for reading only; others may read it but not write it while it is open.
class ZipPackage {
 public:
  virtual ~ZipPackage() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads up to `size` bytes at `offset`; fewer only at the end of the file. Throws
  // std::system_error when the file cannot be read.
  virtual std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

// One file being extracted. Its bytes go to a temporary file of its own in the target folder
// (".<name>.<16 hex digits>.tmp"), shared for reading only while it is written; only Finish
// moves it over the final name, replacing a file already there. Destroying it before Finish has
// moved it removes the temporary file, so an entry that fails (a corrupt stream, a CRC that does
// not match, a full disk) leaves the file that was at the final name byte for byte as it was.
class ZipOutputFile {
 public:
  virtual ~ZipOutputFile() = default;
  // Throws std::system_error when the bytes cannot be written.
  virtual void Write(const void* bytes, std::size_t size) = 0;
  // Gives the file the stamp it was created with (its last-write time, now as creation and
  // access time, its attributes), closes it and moves it over the final name. False when the
  // attributes could not be set (the file is moved all the same); throws std::system_error when
  // the file cannot be closed or cannot take the final name's place (the temporary file is
  // removed).
  virtual bool Finish() = 0;
};

// What CreateFolderChain found: no folder (it could not be made), a folder that was there
// already, or one that it made.
enum class FolderChain { kFailed, kExisting, kMade };

// What the ZIP reader needs of the file system, and no more.
class ZipFileSystem {
 public:
  virtual ~ZipFileSystem() = default;
  virtual ZipNameRules NameRules() const = 0;
  // The path made absolute against the current directory, as the reader reports it.
  virtual std::wstring AbsolutePath(const std::wstring& path) = 0;
  // An entry name without the UTF-8 flag, in the system's OEM code page (on Linux, code page
  // 437, that of the DOS tools that wrote such names).
  virtual std::wstring DecodeOemName(std::string_view bytes) = 0;
  // Throws std::system_error when the package cannot be opened.
  virtual std::unique_ptr<ZipPackage> OpenPackage(const std::wstring& path) = 0;
  // Creates the folder and every missing parent.
  virtual FolderChain CreateFolderChain(const std::wstring& folder) = 0;
  // Gives a folder entry's MS-DOS attributes to its folder. False when they could not be set.
  virtual bool SetFolderAttributes(const std::wstring& folder, std::uint32_t dos_attributes) = 0;
  // The output for the file at `path`, written beside it (see ZipOutputFile) and given `stamp`.
  // Throws std::system_error when the temporary file cannot be created.
  virtual std::unique_ptr<ZipOutputFile> CreateOutputFile(const std::wstring& path,
                                                          const ZipFileStamp& stamp) = 0;
  // The names of the files directly in `folder` (empty: the current directory): regular files
  // only, no folder and no link. None when the folder cannot be listed.
  virtual std::vector<std::wstring> ListFiles(const std::wstring& folder) = 0;
  // Removes the helper's own file `name` from `folder`, once and without waiting: a file that
  // is still in use (a program moved aside that still runs) stays where it is.
  virtual void RemoveLeftover(const std::wstring& folder, const std::wstring& name) = 0;
};

// The body of the platform this program was built for. On Windows its file operations wait
// out files held by someone else within `held_files`, which one update shares among all of
// them; without one it has an allowance of its own. Linux never refuses an operation for a
// file in use, so its body has nothing to wait for.
std::unique_ptr<ZipFileSystem> MakeZipFileSystem();
std::unique_ptr<ZipFileSystem> MakeZipFileSystem(HeldFileBudget& held_files);

}  // namespace vandrel::platform
