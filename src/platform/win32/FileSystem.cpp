#include "files/FileSystem.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "files/OwnNames.h"
#include "platform/win32/FileFlush.h"
#include "platform/win32/FolderLinks.h"
#include "platform/win32/GrowingString.h"
#include "platform/win32/HeldFiles.h"
#include "platform/win32/Paths.h"
#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Windows.h"
#include "zip/ZipNames.h"
#include "zip/ZipReaderImpl.h"

namespace vandrel {
namespace win32 {
namespace {

[[noreturn]] void ThrowError(DWORD error, const char* what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

[[noreturn]] void ThrowLastError(const char* what) { ThrowError(::GetLastError(), what); }

// Opened for reading, shared for reading only: nobody writes the package while it is read.
class PackageFile : public files::PackageFile {
 public:
  PackageFile(ScopedFileHandle file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  std::uint64_t Size() const override { return size_; }

  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset + done);
      at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
      DWORD got = 0;
      if (!::ReadFile(file_.get(), static_cast<char*>(buffer) + done,
                      static_cast<DWORD>(size - done), &got, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) break;
        ThrowLastError("ReadFile");
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  ScopedFileHandle file_;
  std::uint64_t size_;
};

// The DOS date and time as local time, turned into UTC by the time-zone rules of that date.
bool ModifiedTime(const std::optional<files::LocalTime>& local, LARGE_INTEGER& time) {
  if (!local) return false;
  SYSTEMTIME local_time{};
  local_time.wYear = static_cast<WORD>(local->year);
  local_time.wMonth = static_cast<WORD>(local->month);
  local_time.wDay = static_cast<WORD>(local->day);
  local_time.wHour = static_cast<WORD>(local->hour);
  local_time.wMinute = static_cast<WORD>(local->minute);
  local_time.wSecond = static_cast<WORD>(local->second);
  SYSTEMTIME utc;
  FILETIME file_time;
  if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local_time, &utc) ||
      !::SystemTimeToFileTime(&utc, &file_time)) {
    return false;
  }
  time.LowPart = file_time.dwLowDateTime;
  time.HighPart = static_cast<LONG>(file_time.dwHighDateTime);
  return true;
}

// The MS-DOS attributes a file or folder can be given.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Times and attributes in one call on the open handle. A zero time leaves that time as it is;
// attributes of zero would mean "unchanged", so a plain file is given "normal".
bool Stamp(HANDLE file, const files::FileStamp& stamp) {
  FILETIME now_time;
  ::GetSystemTimeAsFileTime(&now_time);
  LARGE_INTEGER now;
  now.LowPart = now_time.dwLowDateTime;
  now.HighPart = static_cast<LONG>(now_time.dwHighDateTime);
  FILE_BASIC_INFO info{};
  info.CreationTime = now;
  info.LastAccessTime = now;
  if (!ModifiedTime(stamp.modified, info.LastWriteTime)) info.LastWriteTime = now;
  const DWORD attributes = stamp.dos_attributes & kSettableAttributes;
  info.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info) != 0;
}

// The attributes alone through the open handle: times of zero leave the file's times as they are.
bool GiveAttributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO info{};
  info.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info) != 0;
}

// FlushFolderNames writes the names in `folder` (empty: the current directory) to the disk:
// FlushFileBuffers on the folder's handle, which NTFS takes, and Wine turns into an fsync() of the
// folder (the relay trace shows the call succeed). FlushFileBuffers wants a handle opened with
// GENERIC_WRITE, and a folder opens at all only with FILE_FLAG_BACKUP_SEMANTICS. A folder that
// cannot be opened so, or a file system that does not flush a folder's handle, is passed over: an
// update must not stop for a flush that the system does not offer, and the write-through moves are
// then all that carries the names.
ScopedFileHandle OpenToFlush(const std::wstring& folder) {
  return ScopedFileHandle(::CreateFileW(folder.empty() ? L"." : folder.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
}

void FlushFolderNames(const std::wstring& folder) {
  const ScopedFileHandle handle = OpenToFlush(folder);
  if (handle) FlushFile(handle.get());
}

// The folder flushes after the moves of one extraction, which go through its folders one after
// the other: the last folder's handle is kept for the next file in it. Opening and closing it for
// every file cost three more requests to Wine's server per file, beside the flush itself, and
// on Windows a path lookup and an open. The handle shares everything, so nobody else is kept
// from renaming or removing the folder; it is closed with the file system (the reader), before
// the post-install steps run.
class FolderFlushes {
 public:
  void FlushFolderOf(const std::wstring& path) {
    const std::size_t last = path.find_last_of(L'\\');
    if (last == std::wstring::npos) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!handle_ || path.compare(0, last + 1, folder_) != 0) {
      folder_ = path.substr(0, last + 1);
      handle_ = OpenToFlush(folder_);
    }
    if (handle_) FlushFile(handle_.get());
  }

 private:
  std::mutex mutex_;
  std::wstring folder_;
  ScopedFileHandle handle_;
};

// The bytes go to the temporary file, and only MoveOverFinal moves it over the final name.
// Destroyed before that, or when the move fails, it removes the temporary file, and the final
// name keeps what it had. A copy's attributes that had to be taken off for it to be opened
// (`attributes_back`, none when nothing was taken off) are its stamp.
class OutputFile : public files::OutputFile {
 public:
  OutputFile(ScopedFileHandle file, std::wstring temporary_path, std::wstring final_path,
             std::optional<files::FileStamp> stamp, UniqueNumbers& numbers,
             files::HeldFileBudget& budget, FolderFlushes& folders,
             std::optional<DWORD> attributes_back = std::nullopt,
             std::shared_ptr<const files::Folder> folder = nullptr)
      : folder_(std::move(folder)),
        file_(std::move(file)),
        temporary_path_(std::move(temporary_path)),
        final_path_(std::move(final_path)),
        stamp_(std::move(stamp)),
        attributes_back_(attributes_back),
        numbers_(numbers),
        budget_(budget),
        folders_(folders) {}

  ~OutputFile() override {
    if (pending_) Discard();
  }

  void Write(const void* bytes, std::size_t size) override {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
      DWORD wrote = 0;
      if (!::WriteFile(file_.get(), next, static_cast<DWORD>(size), &wrote, nullptr)) {
        ThrowLastError("WriteFile");
      }
      next += wrote;
      size -= wrote;
    }
  }

  bool ApplyStamp() override {
    if (stamp_) return Stamp(file_.get(), *stamp_);
    return !attributes_back_ || GiveAttributes(file_.get(), *attributes_back_);
  }

  // Windows flushes whole files only, and the I/O manager runs the calls on one synchronous
  // handle one at a time: a flush of the bytes so far on the handle that WriteFile uses would
  // hold up the writes until it ended. A handle of the write-out thread's own would need the
  // file shared for writing, which others must not do while it is written. So a large file is
  // written out whole, on the write-out thread while the next one is written, and the cache
  // manager's lazy writer starts on its bytes meanwhile by itself.
  void FlushPiece(std::uint64_t, std::uint64_t) override {}

  void WriteOut() override {
    if (!WriteOutFile(file_.get())) Fail(::GetLastError(), "NtFlushBuffersFileEx");
  }

  void Flush() override {
    if (!FlushFile(file_.get())) Fail(::GetLastError(), "FlushFileBuffers");
  }

  // After a move through the handle (see MoveOverFinal) the file is closed here, under its final
  // name.
  void Close() override {
    if (file_ && !::CloseHandle(file_.release())) Fail(::GetLastError(), "CloseHandle");
  }

  // Windows documents a move with MOVEFILE_WRITE_THROUGH as on the disk when MoveFileExW
  // returns. Wine makes it a plain rename(): on btrfs the recorded disk showed a "Result: 1" line
  // whose file still held its old bytes. A flush of the folder's handle, an fsync() of the folder
  // under Wine, carries the move there; where the system cannot flush a folder, the
  // write-through move stands alone.
  // A move that need not be durable renames the file through the handle that wrote it, which
  // the file was created with the right to delete for: MoveFileExW would open it again and look
  // its name up once more (under Wine, three more requests to its server and a listing of the
  // folder for each file). A final name that refuses it (in use, held, read-only) is left to
  // MoveIntoPlace, which waits out or moves aside what holds it and takes a read-only attribute
  // off.
  void MoveOverFinal(bool durable) override {
    if (durable) Close();
    if (file_ && !IsReadOnly(final_path_) && RenameThroughHandle()) {
      pending_ = false;
      moved_ = true;
      return;
    }
    Close();
    const DWORD error = MoveIntoPlace(temporary_path_, final_path_, numbers_, budget_, durable);
    if (error != ERROR_SUCCESS) Fail(error, "MoveFileExW");
    pending_ = false;
    moved_ = true;
    if (durable) folders_.FlushFolderOf(final_path_);
  }

  // Windows has handles enough for every file of a package: the handle stays until Release.
  void Park() override {}

  bool Moved() const override { return moved_; }

  // The temporary name ends in the number's 16 hex digits and ".tmp" (see TemporaryPathFor).
  // Taken up again (TakeUpParked), the file is moved by its path, as a durable move is.
  std::uint64_t Release() override {
    Close();
    pending_ = false;
    return std::wcstoull(temporary_path_.c_str() + temporary_path_.size() - 20, nullptr, 16);
  }

 private:
  [[noreturn]] void Fail(DWORD error, const char* what) {
    Discard();
    ThrowError(error, what);
  }

  // The stamp may have made the temporary file read-only, which RemoveLeftover sees to.
  void Discard() {
    pending_ = false;
    file_.reset();
    RemoveLeftover(temporary_path_);
  }

  bool RenameThroughHandle() {
    return RenameByHandle(file_.get(), final_path_, FileRenameInfo, TRUE) == ERROR_SUCCESS;
  }

  // The folder that the file is made in, held until the file is gone (see OpenFolder).
  const std::shared_ptr<const files::Folder> folder_;
  ScopedFileHandle file_;
  const std::wstring temporary_path_;
  const std::wstring final_path_;
  const std::optional<files::FileStamp> stamp_;
  const std::optional<DWORD> attributes_back_;
  UniqueNumbers& numbers_;
  files::HeldFileBudget& budget_;
  FolderFlushes& folders_;
  bool pending_ = true;
  bool moved_ = false;
};

// 64-bit FNV-1a over the bytes of the text's UTF-16 code units: a volume's name made an id.
std::uint64_t Fnv1a(std::wstring_view text) {
  std::uint64_t hash = 0xcbf29ce484222325;  // the offset basis
  for (const wchar_t unit : text) {
    for (const unsigned shift : {0u, 8u}) {
      hash ^= (static_cast<std::uint64_t>(unit) >> shift) & 0xff;
      hash *= 0x100000001b3;  // the 64-bit FNV prime
    }
  }
  return hash;
}

bool StartsWith(std::wstring_view text, std::wstring_view start) {
  return text.substr(0, start.size()) == start;
}

// The path that the system gives the open folder: through junctions and mounted folders, to
// where it really lies. `volume_name` is VOLUME_NAME_DOS ("\\?\C:\..." or "\\?\UNC\server\...")
// or VOLUME_NAME_GUID ("\\?\Volume{...}\..."). Empty when it cannot be told.
std::wstring FinalPathOf(HANDLE folder, DWORD volume_name) {
  return GrowingString([&](wchar_t* buffer, DWORD size) {
    return ::GetFinalPathNameByHandleW(folder, buffer, size, FILE_NAME_NORMALIZED | volume_name);
  });
}

// The root of the volume that holds `path`, as GetVolumePathNameW gives it ("\\?\C:\", or the
// mounted folder that the volume is mounted at). Empty when it cannot be told.
std::wstring VolumeRootOf(const std::wstring& path) {
  // The root is a part of the path, with a backslash at its end.
  std::wstring root(path.size() + 2, L'\0');
  if (!::GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    return std::wstring();
  }
  root.resize(std::wcslen(root.c_str()));
  // Wine 8 leaves the backslash off a Unix mount point asked for itself ("Z:\dev\shm", but
  // "Z:\dev\shm\" for a folder in it): one volume, one root.
  if (!root.empty() && root.back() != L'\\') root += L'\\';
  return root;
}

// A volume's root as GetVolumeNameForVolumeMountPointW takes it, which is a drive letter or a
// mounted folder ("C:\", "C:\Data\"): Wine 8 refuses the extended-length form ("\\?\C:\") with
// ERROR_NOT_A_REPARSE_POINT.
std::wstring MountPointOf(const std::wstring& root) {
  if (StartsWith(root, L"\\\\?\\UNC\\")) return L"\\\\" + root.substr(8);
  if (StartsWith(root, L"\\\\?\\")) return root.substr(4);
  return root;
}

// Wine names a drive's file system "NTFS", with the flags 0xa (names kept in their case,
// persistent ACLs), whatever Unix file system lies under it: so it named ext4 (C: and Z: here) and
// the btrfs drive of the power-cut test, whose flush of a file commits that file alone. The log's
// flush was trusted there once the log's folder was seen to lie on the target's drive, and the
// recorded disk showed files old under "Result: 1" lines. Under Wine the name tells nothing; Wine
// is told by the wine_get_version that its ntdll exports.
bool FileSystemNamesAreReal() {
  static const bool real = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
  }();
  return real;
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

files::FolderChain MakeFolders(const std::wstring& folder) {
  using files::FolderChain;
  if (folder.empty()) return FolderChain::kFailed;
  if (::CreateDirectoryW(folder.c_str(), nullptr)) return FolderChain::kMade;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    return IsFolder(folder) ? FolderChain::kExisting : FolderChain::kFailed;
  }
  if (error != ERROR_PATH_NOT_FOUND) return FolderChain::kFailed;
  const std::size_t last = folder.find_last_of(L"\\/");
  if (last == std::wstring::npos || last == 0) return FolderChain::kFailed;
  if (MakeFolders(folder.substr(0, last)) == FolderChain::kFailed) return FolderChain::kFailed;
  if (::CreateDirectoryW(folder.c_str(), nullptr)) return FolderChain::kMade;
  return IsFolder(folder) ? FolderChain::kExisting : FolderChain::kFailed;
}

// The folders from the extraction folder down to one that OpenFolder opened, each held open
// without FILE_SHARE_DELETE: while they are held, none of them can be renamed, removed or
// replaced by a link, so the path through them (by which the temporary file is made and moved,
// as HeldFiles and the flushes of the folder take paths) leads where the walk went. The handles
// of the folders that two of them share are shared.
class Folder : public files::Folder {
 public:
  explicit Folder(std::vector<std::shared_ptr<ScopedFileHandle>> chain)
      : chain_(std::move(chain)) {}

 private:
  std::vector<std::shared_ptr<ScopedFileHandle>> chain_;
};

constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Others may go on reading and writing in the folder (the flushes of the folder open it for
// writing), but not rename or remove it.
constexpr ULONG kFolderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The folder `name` in `parent`, opened (made, with FILE_CREATE) with NtCreateFile relative to
// the parent's handle: one step whatever the depth, and the parent cannot be swapped meanwhile.
// With FILE_OPEN_REPARSE_POINT a link (a junction, a symbolic link, any reparse point) is opened
// itself rather than what it leads to. `created` tells whether the folder was made.
ScopedFileHandle OpenFolderIn(HANDLE parent, std::wstring_view name, ULONG disposition,
                              bool the_link_itself, bool& created) {
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.data());
  object_name.Length = object_name.MaximumLength =
      static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE handle = nullptr;
  const ULONG options = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                        FILE_OPEN_FOR_BACKUP_INTENT |
                        (the_link_itself ? FILE_OPEN_REPARSE_POINT : 0);
  const NTSTATUS result =
      ::NtCreateFile(&handle, kFolderAccess, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                     kFolderSharing, disposition, options, nullptr, 0);
  created = result >= 0 && status.Information == FILE_CREATED;
  if (result < 0) {
    ::SetLastError(::RtlNtStatusToDosError(result));
    return ScopedFileHandle();
  }
  return ScopedFileHandle(handle);
}

}  // namespace

// Whether anyone else holds the file at `path` open, or runs a program from it: replacing such
// a file frees its name alone (a running program is moved aside whole, ".NAME.NUMBER.old"), and
// its clusters stay until the last handle is closed. An open for reading and writing that shares
// nothing fails with ERROR_SHARING_VIOLATION while any other handle may read, write or delete the
// file, the helper's own on the package among them (a package in TARGET that one of its entries
// replaces), and for writing while a program runs from it. A read-only file is opened for
// reading alone, which cannot tell a running program. A file that cannot be opened so for any
// other reason counts as held too: the cautious reading. The handle is closed at once.
bool HeldElsewhere(const std::wstring& path, DWORD attributes) {
  const DWORD access =
      (attributes & FILE_ATTRIBUTE_READONLY) ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const ScopedFileHandle alone(::CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !alone;
}

bool IsReparsePoint(HANDLE folder) {
  BY_HANDLE_FILE_INFORMATION info;
  return ::GetFileInformationByHandle(folder, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

class FileSystem : public files::FileSystem {
 public:
  explicit FileSystem(IsLink is_link = IsReparsePoint) : budget_(own_budget_), is_link_(is_link) {}
  explicit FileSystem(files::HeldFileBudget& budget) : budget_(budget), is_link_(IsReparsePoint) {}

  files::NameRules Rules() const override { return files::NameRules::kWindows; }

  std::wstring AbsolutePath(const std::wstring& path) override {
    std::wstring absolute = FullPath(path);
    return absolute.empty() ? path : absolute;
  }

  std::wstring DecodeOemName(std::string_view bytes) override {
    if (bytes.empty()) return std::wstring();
    const int size = static_cast<int>(bytes.size());
    const int length = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, wide.data(), length);
    return wide;
  }

  std::unique_ptr<files::PackageFile> OpenPackage(const std::wstring& path) override {
    ScopedFileHandle file(::CreateFileW(ExtendedLengthPath(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) ThrowLastError("CreateFileW");
    // A disk file only: a pipe or a device, whose reads can wait for ever, is a file that cannot
    // be opened.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) ThrowError(ERROR_BAD_FILE_TYPE, "GetFileType");
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file.get(), &size)) ThrowLastError("GetFileSizeEx");
    return std::make_unique<PackageFile>(std::move(file),
                                         static_cast<std::uint64_t>(size.QuadPart));
  }

  // A level at a time from the extraction folder, each opened in the one before it, which is
  // held. The folders that the last call opened are kept, and the next call walks on from where
  // its path leaves theirs: a package's files come folder by folder. A link on the way is
  // followed only to a folder inside the extraction folder, by the final path of what it leads
  // to; Wine shows a Unix symbolic link as a plain folder (FILE_ATTRIBUTE_REPARSE_POINT is not
  // set), so before the first folder is made, and at the end, the final path of the folder
  // reached is looked at too: a folder is made only inside the extraction folder.
  files::OpenedFolder OpenFolder(const std::wstring& base, const std::wstring& relative, bool make,
                                 bool flush_made) override {
    const bool root_made = OpenRoot(base, make);
    if (!root_) return {};
    std::size_t kept = 0;
    std::size_t start = 0;
    // The parts that this walk shares with the last one.
    while (kept < chain_names_.size() && start < relative.size()) {
      std::size_t end = relative.find(L'\\', start);
      if (end == std::wstring::npos) end = relative.size();
      if (relative.compare(start, end - start, chain_names_[kept]) != 0) break;
      ++kept;
      start = end + 1;
    }
    chain_names_.resize(kept);
    chain_.resize(kept + 1);
    bool made = relative.empty() && root_made;
    bool checked = false;
    while (start < relative.size()) {
      std::size_t end = relative.find(L'\\', start);
      if (end == std::wstring::npos) end = relative.size();
      const std::wstring_view name(relative.data() + start, end - start);
      HANDLE parent = chain_.back()->get();
      ScopedFileHandle next = OpenFolderIn(parent, name, FILE_OPEN, true, made);
      if (!next && make && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        if (!checked && !Inside(parent)) return Outside();
        checked = true;
        // Made by its path, which the held folders keep leading into `parent`; a flush of the
        // folder that holds the new name wants a handle opened for writing, which the held ones
        // are not.
        const std::wstring parent_path = start == 0 ? base
                                         : base.empty()
                                             ? relative.substr(0, start - 1)
                                             : base + L'\\' + relative.substr(0, start - 1);
        // An empty base is the current directory, whose folders are named alone.
        const std::wstring path =
            parent_path.empty() ? std::wstring(name) : parent_path + L'\\' + std::wstring(name);
        made = ::CreateDirectoryW(path.c_str(), nullptr);
        if (made && flush_made) FlushFolderNames(parent_path);
        bool opened_made = false;
        next = OpenFolderIn(parent, name, FILE_OPEN, true, opened_made);
      }
      if (next && is_link_(next.get())) {
        bool followed_made = false;
        next = OpenFolderIn(parent, name, FILE_OPEN, false, followed_made);
        if (next && !Inside(next.get())) return Outside();
      }
      if (!next) {
        chain_names_.clear();
        chain_.resize(1);
        return {};
      }
      chain_.push_back(std::make_shared<ScopedFileHandle>(std::move(next)));
      chain_names_.emplace_back(name);
      start = end + 1;
    }
    if (!Inside(chain_.back()->get())) return Outside();
    return {made ? files::FolderChain::kMade : files::FolderChain::kExisting,
            std::make_shared<Folder>(chain_)};
  }

  // RemoveDirectoryW takes a junction or a symbolic link at the name away itself, never what it
  // leads to; a folder that is not empty stays.
  void RemoveEmptyFolder(const std::wstring& base, const std::wstring& relative) override {
    // The folders of the last walk are held without sharing their removal: let go first.
    chain_names_.clear();
    if (!chain_.empty()) chain_.resize(1);
    ::RemoveDirectoryW((base.empty() ? relative : base + L'\\' + relative).c_str());
  }

  std::optional<std::size_t> FoldersHeldAtMost() override { return std::nullopt; }

  bool SetFolderAttributes(const std::wstring& folder, std::uint32_t dos_attributes) override {
    const DWORD attributes = dos_attributes & kSettableAttributes;
    if (attributes == 0) return true;
    return ::SetFileAttributesW(folder.c_str(), attributes) != 0;
  }

  // CREATE_NEW never opens what is already there, a file or a link planted under the name; the
  // name only has to be unique, so on a collision the next one is tried.
  std::unique_ptr<files::OutputFile> CreateOutputFile(const std::wstring& path,
                                                      const files::FileStamp& stamp) override {
    return Create(path, stamp, nullptr);
  }

  std::unique_ptr<files::OutputFile> CreateOutputFileIn(
      const std::shared_ptr<files::Folder>& folder, const std::wstring& path,
      const files::FileStamp& stamp) override {
    return Create(path, stamp, folder);
  }

  std::unique_ptr<files::OutputFile> Create(const std::wstring& path, const files::FileStamp& stamp,
                                            std::shared_ptr<const files::Folder> folder) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::wstring temporary = files::TemporaryPathFor(path, L'\\', numbers_.Next());
      ScopedFileHandle file;
      const DWORD error = WhileHeld(budget_, temporary, [&] {
        file.reset(::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        return file ? ERROR_SUCCESS : ::GetLastError();
      });
      if (file) {
        return std::make_unique<OutputFile>(std::move(file), std::move(temporary), path, stamp,
                                            numbers_, budget_, folders_, std::nullopt,
                                            std::move(folder));
      }
      if (!NameTaken(error)) ThrowError(error, "CreateFileW");
    }
    ThrowError(ERROR_FILE_EXISTS, "CreateFileW");
  }

  std::unique_ptr<files::OutputFile> TakeUpParked(const std::shared_ptr<files::Folder>& folder,
                                                  const std::wstring& path,
                                                  std::uint64_t number) override {
    return std::make_unique<OutputFile>(
        ScopedFileHandle(), files::TemporaryPathFor(path, L'\\', number), path, std::nullopt,
        numbers_, budget_, folders_, std::nullopt, folder);
  }

  std::vector<std::wstring> ListFiles(const std::wstring& folder) override {
    return win32::ListFiles(folder);
  }

  // CopyFileW to a temporary file beside the target, then that file opened again, so that it can
  // be flushed before it is moved. CopyFileW gives the copy the package's attributes, and Windows
  // refuses to open a read-only file for writing (so does Wine, to a user who is not root): a
  // read-only package was copied, never flushed, and dropped, and the old program started. So
  // the read-only attribute comes off the copy before it is opened, and goes back on through the
  // handle before the flush (ApplyStamp), so that the target keeps what CopyFileW gave it. A copy
  // left read-only by a failure is still removed (RemoveLeftover).
  std::unique_ptr<files::OutputFile> CopyToTemporary(const std::wstring& from,
                                                     const std::wstring& to) override {
    std::wstring temporary = CopyBeside(from, to, numbers_, budget_);
    if (temporary.empty()) ThrowError(ERROR_WRITE_FAULT, "CopyFileW");
    const auto fail = [&](const char* what) {
      const DWORD error = ::GetLastError();
      win32::RemoveLeftover(temporary);
      ThrowError(error, what);
    };
    const DWORD copied = ::GetFileAttributesW(temporary.c_str());
    if (copied == INVALID_FILE_ATTRIBUTES) fail("GetFileAttributesW");
    std::optional<DWORD> attributes_back;
    if (copied & FILE_ATTRIBUTE_READONLY) {
      attributes_back = SettableAttributes(copied);
      if (!::SetFileAttributesW(temporary.c_str(), WritableAttributes(copied))) {
        fail("SetFileAttributesW");
      }
    }
    ScopedFileHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) fail("CreateFileW");
    return std::make_unique<OutputFile>(std::move(file), std::move(temporary), to, std::nullopt,
                                        numbers_, budget_, folders_, attributes_back);
  }

  // A folder is looked up where it really lies: opened, so that a junction or a mounted folder
  // on the way is followed (users move a large data folder to another drive so), and named by
  // the system. Free space is asked of that folder, the allocation unit of its volume's root.
  std::optional<files::VolumeFacts> VolumeOf(const std::wstring& folder) override {
    const ScopedFileHandle handle(
        ::CreateFileW(folder.empty() ? L"." : folder.c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION information;
    if (!handle || !::GetFileInformationByHandle(handle.get(), &information) ||
        !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::nullopt;
    }
    // A volume mounted at a folder alone, with no drive letter, may have no DOS path: its GUID
    // path is its root then.
    std::wstring resolved = FinalPathOf(handle.get(), VOLUME_NAME_DOS);
    std::wstring root;
    if (!resolved.empty()) {
      root = VolumeRootOf(resolved);
    } else {
      resolved = FinalPathOf(handle.get(), VOLUME_NAME_GUID);
      const std::size_t end = resolved.find(L'\\', 4);
      if (StartsWith(resolved, L"\\\\?\\Volume{") && end != std::wstring::npos) {
        root = resolved.substr(0, end + 1);
      }
    }
    if (root.empty()) return std::nullopt;
    DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
    ULARGE_INTEGER free_to_caller{};
    if (!::GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                             &clusters) ||
        !::GetDiskFreeSpaceExW(resolved.c_str(), &free_to_caller, nullptr, nullptr)) {
      return std::nullopt;
    }
    const VolumeIdentity& identity = IdentityOf(root);
    files::VolumeFacts volume;
    volume.id = identity.id;
    volume.pool_certain = identity.pool_certain;
    volume.flush_commits_all = identity.flush_commits_all;
    volume.frees_replaced = identity.frees_replaced;
    volume.bytes_per_file = identity.bytes_per_file;
    volume.allocation_unit = std::uint64_t{sectors_per_cluster} * bytes_per_sector;
    volume.free_bytes = free_to_caller.QuadPart;
    return volume;
  }

  // Where the system can flush a folder's handle (see FlushFolderNames); where it cannot, this
  // returns without a flush and throws nothing.
  void FlushFolder(const std::wstring& folder) override { FlushFolderNames(folder); }

  // A link at the place (a symbolic link, a junction) is replaced, not what it names; a file
  // with a second name keeps its clusters under that name, and one that is held open keeps them
  // until the last handle is closed (see HeldElsewhere): each gives back nothing. A file's
  // clusters are its allocation size, which a sparse or compressed file holds fewer of than its
  // size.
  std::optional<files::OldFileSpace> SpaceOfOldFile(const std::wstring& path) override {
    const ScopedFileHandle file(::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr));
    BY_HANDLE_FILE_INFORMATION information;
    if (!file || !::GetFileInformationByHandle(file.get(), &information)) {
      const DWORD attributes = ::GetFileAttributesW(path.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::nullopt;
      }
      return files::OldFileSpace{};
    }
    if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    FILE_STANDARD_INFO standard;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        information.nNumberOfLinks != 1 ||
        !::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard) ||
        HeldElsewhere(path, information.dwFileAttributes)) {
      return files::OldFileSpace{};
    }
    return files::OldFileSpace{
        .bytes = static_cast<std::uint64_t>(standard.AllocationSize.QuadPart), .inode = true};
  }

  void RemoveLeftover(const std::wstring& folder, const std::wstring& name) override {
    win32::RemoveLeftover(folder.empty() ? name : folder + L'\\' + name);
  }

  // NTFS, ReFS, FAT and exFAT all take names of up to 255 UTF-16 units, refuse the same
  // characters and take names that differ in case alone as one: nothing to ask the volume.
  files::NameLimits NamesIn(const std::wstring&) override {
    // The longest path that Windows takes, in the extended-length form, is 32,767 UTF-16 units
    // with the terminating NUL.
    return files::NameLimits{.rules = files::NameRules::kWindows,
                             .longest = 255,
                             .longest_path = 32767 - 1,
                             .folds_case = true};
  }

  // The old file opened for deletion, as its move will need it, sharing everything, before the
  // first file is moved: a process that holds it without sharing deletion refuses the open
  // (ERROR_SHARING_VIOLATION), and is waited out within the budget as the move would wait; one
  // that never lets go refuses the package while the install is still whole, where its move
  // would have failed half way. A running program or a loaded DLL shares deletion, opens, and is
  // moved aside when its turn comes. A link is opened itself, not what it names. What else
  // refuses the open (a read-only file, whose attribute the move sees to) is left for the move.
  files::OldFile OldFileAt(const std::wstring& path) override {
    const auto held = [](DWORD error) {
      return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    };
    const DWORD error = budget_.Run(
        [&] {
          const ScopedFileHandle file(::CreateFileW(
              path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
          return file ? static_cast<DWORD>(ERROR_SUCCESS) : ::GetLastError();
        },
        held);
    if (held(error)) return files::OldFile::kBusy;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                   !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)
               ? files::OldFile::kFolder
               : files::OldFile::kReplaceable;
  }

  // The folder opened for the rights that the update uses in it, to add a file and a folder:
  // the system checks them against the folder's ACL and this process's token, as it will for
  // the files, and a read-only volume refuses them. Nothing is opened for them that others
  // would be kept from. Wine 8 grants them on a folder that the Unix user cannot write into
  // (seen: a folder of root's, the helper run by another user, opened; its file then failed
  // half way): there the check passes and the update fails as it did.
  files::FolderAccess AccessTo(const std::wstring& folder) override {
    const ScopedFileHandle handle(
        ::CreateFileW(folder.empty() ? L"." : folder.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return files::FolderAccess::kRefused;
      }
      // A link or junction that leads nowhere (a drive that is gone) is there itself, and no
      // folder can be made at its name.
      return ::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES
                 ? files::FolderAccess::kMissing
                 : files::FolderAccess::kNoFolder;
    }
    BY_HANDLE_FILE_INFORMATION information;
    return ::GetFileInformationByHandle(handle.get(), &information) &&
                   (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
               ? files::FolderAccess::kWritable
               : files::FolderAccess::kNoFolder;
  }

 private:
  struct VolumeIdentity {
    std::uint64_t id = 0;
    bool pool_certain = true;
    bool flush_commits_all = false;
    bool frees_replaced = false;
    std::uint64_t bytes_per_file = 512;
  };

  // The volume whose root is `root`, told apart from every other by its GUID path
  // ("\\?\Volume{...}\"), which the mount manager gives each volume once. The volume's serial
  // number, which told them apart before, is 32 bits that a cloned disk or a copied virtual disk
  // shares with its original: a log on one and a target on the other would have been taken for
  // one volume, and the target's files for carried by the log's flush. Where there is no GUID
  // path (a network share), the volume's root names it, so that the space check still counts
  // its folders together; the server's disk behind it may be another share's too, so the check
  // counts it with every other volume of the package (pool_certain), and nothing is taken for
  // granted of its flushes: the log's flush is trusted with nothing on it. NTFS and ReFS keep one
  // log of their metadata, written in order, which a flush of any file commits; under Wine the name
  // tells nothing (see FileSystemNamesAreReal). Wine 8 answers a GUID path for each drive letter,
  // made of the letter
  // ("\\?\Volume{00000000-0000-0000-0000-000000000043}\" for C:, ...5a} for Z:); its serial
  // number comes from the drive's .windows-serial file where there is one, so two drives can
  // share one.
  // The reader asks for each folder of a package: a volume is looked up once.
  const VolumeIdentity& IdentityOf(const std::wstring& root) {
    const auto known = volumes_.find(root);
    if (known != volumes_.end()) return known->second;
    VolumeIdentity identity;
    wchar_t guid_path[64] = {};  // 49 characters and the NUL; the reference asks for 50
    if (StartsWith(root, L"\\\\?\\Volume{")) {
      identity.id = Fnv1a(root);
    } else if (::GetVolumeNameForVolumeMountPointW(MountPointOf(root).c_str(), guid_path,
                                                   static_cast<DWORD>(std::size(guid_path)))) {
      identity.id = Fnv1a(guid_path);
    } else {
      std::wstring upper = root;
      ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
      identity.id = Fnv1a(upper);
      identity.pool_certain = false;
      return volumes_.emplace(root, identity).first->second;
    }
    wchar_t file_system[MAX_PATH + 1] = {};
    if (FileSystemNamesAreReal() &&
        ::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, file_system,
                                MAX_PATH + 1)) {
      const std::wstring_view name(file_system);
      identity.flush_commits_all = name == L"NTFS" || name == L"ReFS";
      // NTFS gives each file a record of 1 KiB in its master file table besides its clusters,
      // and shares no cluster between files; FAT and exFAT have no second names and share
      // nothing, and spend a name's entries alone. ReFS clones blocks between files, and what
      // lies under Wine's drives is not known (see FileSystemNamesAreReal): nothing of a
      // replaced file is counted as room there.
      if (name == L"NTFS") {
        identity.frees_replaced = true;
        identity.bytes_per_file = 1024;
      } else if (name == L"FAT" || name == L"FAT32" || name == L"exFAT") {
        identity.frees_replaced = true;
        identity.bytes_per_file = 0;
      }
    }
    return volumes_.emplace(root, identity).first->second;
  }

  // The extraction folder, opened once and following a link (it may itself be one), made where
  // it is not there and `make` says so; true when it was made now.
  bool OpenRoot(const std::wstring& base, bool make) {
    if (root_ && base == root_path_) return false;
    root_path_ = base;
    root_.reset();
    chain_.clear();
    chain_names_.clear();
    const auto open = [&] {
      return ScopedFileHandle(::CreateFileW(base.empty() ? L"." : base.c_str(), kFolderAccess,
                                            kFolderSharing, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    };
    ScopedFileHandle root = open();
    bool made = false;
    if (!root && make) {
      made = MakeFolders(ExtendedLengthPath(base)) == files::FolderChain::kMade;
      root = open();
    }
    if (!root) return false;
    // Empty where the system cannot tell it (see Inside).
    root_final_ = FinalPathOf(root.get(), VOLUME_NAME_DOS);
    if (!root_final_.empty() && root_final_.back() != L'\\') root_final_ += L'\\';
    root_ = std::make_shared<ScopedFileHandle>(std::move(root));
    chain_.push_back(root_);
    return made;
  }

  // Whether the open folder lies in the extraction folder, or is it, by their final paths. Wine 8
  // tells no final path past MAX_PATH (GetFinalPathNameByHandleW returns 0 for a folder of 340
  // characters): there the reparse points, looked for at each level, stand alone.
  bool Inside(HANDLE folder) {
    std::wstring final_path = FinalPathOf(folder, VOLUME_NAME_DOS);
    if (final_path.empty()) return true;
    if (final_path.back() != L'\\') final_path += L'\\';
    return StartsWith(final_path, root_final_);
  }

  files::OpenedFolder Outside() {
    chain_names_.clear();
    chain_.resize(1);
    return {files::FolderChain::kOutside, nullptr};
  }

  files::HeldFileBudget own_budget_;
  files::HeldFileBudget& budget_;
  const IsLink is_link_;
  std::wstring root_path_;
  std::wstring root_final_;
  std::shared_ptr<ScopedFileHandle> root_;
  // The folders that the last OpenFolder went through, the extraction folder first, and their
  // names below it.
  std::vector<std::shared_ptr<ScopedFileHandle>> chain_;
  std::vector<std::wstring> chain_names_;
  UniqueNumbers numbers_;
  FolderFlushes folders_;
  std::map<std::wstring, VolumeIdentity> volumes_;
};

// Extracts under the extended-length form of the target folder (see ExtendedLengthPath), made
// once per folder. The reader joins to it the entry's path that its name rules have resolved and
// checked, so the path that is opened is that folder and that path, resolved by nobody again.
class LongPathReader : public ZipArchiveReader {
 public:
  explicit LongPathReader(std::unique_ptr<ZipArchiveReader> reader) : reader_(std::move(reader)) {}

  void Open(const std::wstring& path) override { reader_->Open(path); }

  std::int32_t EntryCount() const override { return reader_->EntryCount(); }

  bool ExtractEntry(std::int32_t index, const std::wstring& folder) override {
    return reader_->ExtractEntry(index, Extended(folder));
  }

  void ExtractEntries(const std::wstring& folder, const Landed& landed) override {
    reader_->ExtractEntries(Extended(folder), landed);
  }

  void Close() override { reader_->Close(); }

 private:
  const std::wstring& Extended(const std::wstring& folder) {
    if (folder != folder_) {
      folder_ = folder;
      extended_folder_ = ExtendedLengthPath(folder);
    }
    return extended_folder_;
  }

  std::unique_ptr<ZipArchiveReader> reader_;
  std::wstring folder_;
  std::wstring extended_folder_;
};

}  // namespace

std::unique_ptr<files::FileSystem> MakeFileSystemWithLinks(IsLink is_link) {
  return std::make_unique<FileSystem>(is_link);
}

}  // namespace win32

std::unique_ptr<files::FileSystem> files::MakeFileSystem() {
  return std::make_unique<win32::FileSystem>();
}

std::unique_ptr<files::FileSystem> files::MakeFileSystem(files::HeldFileBudget& held_files) {
  return std::make_unique<win32::FileSystem>(held_files);
}

std::unique_ptr<ZipArchiveReader> CreateZipReader() {
  return std::make_unique<win32::LongPathReader>(zip::MakeZipReader(
      files::MakeFileSystem(), zip::MakeDefaultInflater(), files::Durability::kByLogFlush));
}

std::unique_ptr<ZipArchiveReader> CreateZipReader(files::HeldFileBudget& held_files) {
  return std::make_unique<win32::LongPathReader>(
      zip::MakeZipReader(files::MakeFileSystem(held_files), zip::MakeDefaultInflater(),
                         files::Durability::kByLogFlush));
}

}  // namespace vandrel
