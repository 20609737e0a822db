#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/HeldFileBudget.h"

namespace vandrel::files {

// How the file system turns a name into a file. Windows drops trailing dots and spaces from
// each part ("..  " is ".."), opens a device for CON, NUL, COM1 and the like, and reads
// "name:stream" as an alternate data stream; Linux takes every byte but "/" and NUL as it is.
enum class NameRules { kWindows, kPosix };

// A DOS date and time, read as local time.
struct LocalTime {
  int year, month, day, hour, minute, second;
};

// What an extracted file is given besides its bytes.
struct FileStamp {
  // Last-write time; none when the entry's DOS date is not a date, and the file keeps now.
  std::optional<LocalTime> modified;
  // MS-DOS attributes from the low byte of the external attributes: read-only, hidden, system,
  // archive.
  std::uint32_t dos_attributes = 0;
  // Permission bits of a regular file made on a Unix host, without set-user-id, set-group-id
  // and sticky; none for every other entry.
  std::optional<std::uint32_t> unix_permissions;
};

// The package, open for reading only; others may read it but not write it while it is open.
class PackageFile {
 public:
  virtual ~PackageFile() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads up to `size` bytes at `offset`; fewer only at the end of the file. Throws
  // std::system_error when the file cannot be read.
  virtual std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

// One file being written. Its bytes go to a temporary file of its own beside the final name
// (".<name>.<16 hex digits>.tmp"), shared for reading only while it is written; files::FinishFile
// takes it through the steps after the last write, in their order, up to the move over the final
// name, which replaces a file already there. Destroying it before it has moved removes the
// temporary file, so a file that fails (a corrupt stream, a CRC that does not match, a full
// disk) leaves the file that was at the final name byte for byte as it was.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Throws std::system_error when the bytes cannot be written.
  virtual void Write(const void* bytes, std::size_t size) = 0;
  // Gives the file the stamp it was created with, if any: its last-write time, now as creation
  // and access time, its attributes. False when the attributes could not be set.
  virtual bool ApplyStamp() = 0;
  // Returns once the `length` bytes written at `offset` are on the disk and the disk has
  // flushed its cache, so that neither WriteOut or Flush nor the flush of the log line after the
  // file has them to wait for; where the system cannot flush part of a file while it is
  // written, it does nothing. It runs on the write-out thread (see files::WriteOutWorker) while
  // Write goes on, and touches nothing that Write does. Throws std::system_error when the bytes
  // cannot be written; the file is left for its owner to drop.
  virtual void FlushPiece(std::uint64_t offset, std::uint64_t length) = 0;
  // Returns once the file's bytes are on the disk, without asking the disk to flush its cache:
  // a flush of the disk that follows carries them. Throws std::system_error when they cannot be
  // written.
  virtual void WriteOut() = 0;
  // Returns once the file's bytes are on the disk and the disk has flushed its cache. Throws
  // std::system_error when they cannot be written.
  virtual void Flush() = 0;
  // Throws std::system_error when the file cannot be closed.
  virtual void Close() = 0;
  // Moves the file over the final name: closed first when `durable`, and then returns only once
  // the move itself is on the disk; else still open, and it is closed after. Throws
  // std::system_error when the file cannot take the final name's place (the temporary file is
  // removed) or, after the move, when the move cannot be made durable.
  virtual void MoveOverFinal(bool durable) = 0;
  // Lets go of what the file need not hold until its move, once its bytes are written out, for a
  // file that waits beside its final name while the rest of the package is written: on Linux its
  // descriptor, since a process may hold few; Windows keeps its handle, through which the move
  // renames it. Close then has nothing left to do. Throws std::system_error as Close does.
  virtual void Park() = 0;
  // Whether the file has taken its final name: a failure after the move (its close, the flush of
  // its folder) leaves the new file in place.
  virtual bool Moved() const = 0;
  // Lets go of a parked file (see Park) for good: it stays under its temporary name, which this
  // output no longer removes, and the number in that name is returned, by which
  // FileSystem::TakeUpParked finds it again. A package of many thousand files then holds a number
  // for each file while it waits, not an output with its names.
  virtual std::uint64_t Release() = 0;
};

// What the file system that holds a folder offers the files written into it.
struct VolumeFacts {
  // The same for every folder of one space pool (every subvolume of one btrfs), and different
  // between two.
  std::uint64_t id = 0;
  // Whether `id` surely tells the pool: not where the space may be another folder's under
  // another id (an overlay's upper layer, a FUSE file system, a network share).
  bool pool_certain = true;
  // A flush of any one file commits every change made on this file system before it: the file
  // system has one journal, written in order (ext4 with its journal, XFS, NTFS, ReFS). Then the
  // flush of a log line carries the bytes of files written out before it, and their moves.
  // Not so on btrfs, whose flush of a file commits that file alone, nor on a file system
  // without a journal.
  bool flush_commits_all = false;
  // The bytes free to this user, and the unit in which files take space (a cluster where the
  // file system has them).
  std::uint64_t free_bytes = 0;
  std::uint64_t allocation_unit = 1;
  // The files and folders that can still be made (inodes); none where the file system sets no
  // such limit (btrfs, NTFS).
  std::optional<std::uint64_t> free_files;
  // Whether a file's blocks come back once no name holds it: not where files share blocks
  // without telling which (an overlay's lower layer). Where the file system tells which extents
  // are shared (btrfs's snapshots, reflinked copies on XFS and btrfs), SpaceOfOldFile counts
  // the unshared ones alone.
  bool frees_replaced = false;
  // Whether a new folder takes an allocation unit from the start (ext4's first block, a FAT or
  // exFAT cluster); not where a small folder is kept in its inode or in the metadata (XFS's
  // short form, btrfs's items, tmpfs).
  bool folder_takes_unit = true;
  // What each file and folder spends beside its data and its name (an inode that is not made
  // in advance, a record in a master file table).
  std::uint64_t bytes_per_file = 0;
  // A file of up to this many bytes is kept in the metadata, twice (btrfs); 0 where none is.
  std::uint64_t inline_limit = 0;
  // A file whose data and name (two bytes a character, its temporary name's) take up to this
  // many bytes is kept inside its own record, which bytes_per_file counts, and takes no unit
  // (NTFS); 0 where none is.
  std::uint64_t resident_limit = 0;
  // The bytes that the metadata can still take where it has space of its own (btrfs), before
  // the file system takes a new block group for it; none where it takes from free_bytes.
  std::optional<std::uint64_t> free_metadata;
  // What each new block group of metadata takes from the space that free_bytes counts (a chunk
  // times the copies that its profile keeps: 64 MiB for a DUP chunk of 32 MiB), and the most
  // that such block groups may take in all; 0 where none can be had.
  std::uint64_t metadata_chunk = 0;
  std::uint64_t metadata_growth = 0;
};

// What the move of a new file over an old one gives back for certain: its blocks and its
// inode, when no other name holds them and no one holds the file open (another process, a
// running program, the helper itself when the file is the package); nothing for a link that the
// move replaces.
struct OldFileSpace {
  std::uint64_t bytes = 0;
  bool inode = false;
};

// What the file system that holds a folder takes as a name.
struct NameLimits {
  // The Windows rules also where Linux writes onto a file system of Windows's own (FAT, exFAT):
  // it refuses the names that Windows refuses.
  NameRules rules = NameRules::kPosix;
  // The longest name of one part of a path: in UTF-8 bytes under the Linux rules, in UTF-16
  // units under the Windows rules.
  std::size_t longest = 255;
  // The longest path that the system takes, without its terminating NUL, in the unit of the
  // platform (FileSystem::Rules): UTF-8 bytes on Linux (PATH_MAX, 4,096 bytes with the NUL),
  // UTF-16 units on Windows (32,767 with the NUL, in the extended-length form); none where
  // nothing bounds it.
  std::optional<std::size_t> longest_path;
  // Whether names that differ in case alone name one file (Windows's file systems, FAT, exFAT,
  // NTFS through FUSE): "README" and "readme/x" cannot both be made there.
  bool folds_case = false;
};

// What is at the final name of a file that a package writes, as far as its move over that name
// is concerned.
enum class OldFile {
  kReplaceable,  // nothing, or a file (or link) that a move replaces
  kFolder,       // a folder: no file is moved over it
  kFixed,        // a file that this user may not replace: immutable or append-only, or another
                 // user's in a sticky folder (Linux)
  kBusy,         // a file that cannot be replaced while it stays as it is: a mount point (Linux),
                 // or one that another process holds without sharing it for deletion and does
                 // not let go within the budget (Windows)
};

// What a folder that a package writes into is to this user.
enum class FolderAccess {
  kWritable,  // files and folders can be made in it, and moved over one another
  kMissing,   // nothing at that name
  kRefused,   // a folder that this user may not make files in
  kNoFolder,  // a file, or a link that leads nowhere: no folder can be made there
  kNoMoves,   // files can be made in it, but no name moved: an append-only folder (Linux)
};

// What OpenFolder found: no folder (it could not be made or opened), a folder that was there
// already, or one that it made; or a link on the way that leads out of the extraction folder.
enum class FolderChain { kFailed, kExisting, kMade, kOutside };

// A folder under the extraction folder, held open while files are made in it (see OpenFolder).
class Folder {
 public:
  virtual ~Folder() = default;
};

struct OpenedFolder {
  FolderChain chain = FolderChain::kFailed;
  // Held by each file made in it until that file has landed; none unless kExisting or kMade.
  std::shared_ptr<Folder> folder;
};

// What the helper needs of the file system where it writes an update: the ZIP reader, the
// steps of each file and the single program's copy. One body per platform.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual NameRules Rules() const = 0;
  // The path made absolute against the current directory, as the reader reports it.
  virtual std::wstring AbsolutePath(const std::wstring& path) = 0;
  // An entry name without the UTF-8 flag, in the system's OEM code page (on Linux, code page
  // 437, that of the DOS tools that wrote such names).
  virtual std::wstring DecodeOemName(std::string_view bytes) = 0;
  // Throws std::system_error when the package cannot be opened.
  virtual std::unique_ptr<PackageFile> OpenPackage(const std::wstring& path) = 0;
  // Opens the folder `relative` (parts joined by the platform's separator, resolved by the
  // package's name rules; empty: `base` itself) under `base` (empty: the current directory),
  // which may itself be a link. With `make`, each missing folder on the way is made, and with
  // `flush_made` the folder that holds it is flushed once it is. A link on the way (a symbolic
  // link, a junction, any reparse point) is followed only where it leads to a folder inside
  // `base`; one that leads out gives kOutside, with nothing made behind it. Each step is taken
  // from the folder opened before it, never from the path again, so that a folder swapped for a
  // link meanwhile cannot carry a file out of `base`. Throws std::system_error when a made
  // folder cannot be flushed.
  virtual OpenedFolder OpenFolder(const std::wstring& base, const std::wstring& relative, bool make,
                                  bool flush_made) = 0;
  // Removes the folder `relative` under `base` (as OpenFolder takes them) when it is empty, and
  // leaves it otherwise: an update that stops before its first move takes away the folders that
  // it made. A link on the way is not followed.
  virtual void RemoveEmptyFolder(const std::wstring& base, const std::wstring& relative) = 0;
  // The most folders that may be held open at once (see OpenFolder), with every file of the
  // package waiting in one of them; none where the system sets no bound that a package reaches.
  virtual std::optional<std::size_t> FoldersHeldAtMost() = 0;
  // Gives a folder entry's MS-DOS attributes to its folder. False when they could not be set.
  virtual bool SetFolderAttributes(const std::wstring& folder, std::uint32_t dos_attributes) = 0;
  // The output for the file at `path`, written beside it (see OutputFile) and given `stamp`.
  // Throws std::system_error when the temporary file cannot be created.
  virtual std::unique_ptr<OutputFile> CreateOutputFile(const std::wstring& path,
                                                       const FileStamp& stamp) = 0;
  // The same for the file at `path` in `folder`, which OpenFolder opened: the temporary file,
  // the move over the final name and the flush of the folder are all made in that folder, which
  // the output holds until it is gone, whatever is at the folder's path meanwhile.
  virtual std::unique_ptr<OutputFile> CreateOutputFileIn(const std::shared_ptr<Folder>& folder,
                                                         const std::wstring& path,
                                                         const FileStamp& stamp) = 0;
  // The file at `path` in `folder` that an output let go of (see OutputFile::Release), under the
  // temporary name with `number`, taken up again as an output that is closed: to be moved over
  // `path`, or dropped, which removes it.
  virtual std::unique_ptr<OutputFile> TakeUpParked(const std::shared_ptr<Folder>& folder,
                                                   const std::wstring& path,
                                                   std::uint64_t number) = 0;
  // The names of the files directly in `folder` (empty: the current directory): regular files
  // only, no folder and no link. None when the folder cannot be listed.
  virtual std::vector<std::wstring> ListFiles(const std::wstring& folder) = 0;
  // Removes the helper's own file `name` from `folder`, once and without waiting: a file that
  // is still in use (a program moved aside that still runs) stays where it is.
  virtual void RemoveLeftover(const std::wstring& folder, const std::wstring& name) = 0;
  // Copies the file `from` to a new temporary file beside `to`, as an output file without a
  // stamp (the copy keeps what the system's copy keeps). Throws std::system_error when it cannot
  // be copied; nothing is left then.
  virtual std::unique_ptr<OutputFile> CopyToTemporary(const std::wstring& from,
                                                      const std::wstring& to) = 0;
  // The file system that holds `folder`, a mount point or a folder reached through a junction
  // being the file system mounted there; none when there is no such folder or it cannot be told.
  virtual std::optional<VolumeFacts> VolumeOf(const std::wstring& folder) = 0;
  // Returns once the names in `folder` (a new folder made in it, a file moved into it) are on
  // the disk. Throws std::system_error when they cannot be written.
  virtual void FlushFolder(const std::wstring& folder) = 0;
  // The names that the file system of `folder` takes; for a folder that is not there yet, that of
  // the nearest folder above it that is.
  virtual NameLimits NamesIn(const std::wstring& folder) = 0;
  // What is at `path`, seen without opening it.
  virtual OldFile OldFileAt(const std::wstring& path) = 0;
  // Whether this user may make files and folders in `folder` and move them there (see
  // FolderAccess), or there is nothing at that name.
  virtual FolderAccess AccessTo(const std::wstring& folder) = 0;
  // What replacing the file or link at `path` gives back (see OldFileSpace); none when there is
  // nothing at `path` or a folder.
  virtual std::optional<OldFileSpace> SpaceOfOldFile(const std::wstring& path) = 0;
};

// The body of the platform this program was built for. On Windows its file operations wait
// out files held by someone else within `held_files`, which one update shares among all of
// them; without one it has an allowance of its own. Linux never refuses an operation for a
// file in use, so its body has nothing to wait for.
std::unique_ptr<FileSystem> MakeFileSystem();
std::unique_ptr<FileSystem> MakeFileSystem(HeldFileBudget& held_files);

}  // namespace vandrel::files
