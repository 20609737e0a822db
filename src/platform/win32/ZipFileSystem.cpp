/*
 * Gives the ZIP reader its Windows file access: the package is read by offset, folders are made
 * along with their missing parents, and output files are written in order and then stamped.
 * Failures to open, read, write or close throw std::system_error with the Windows error code,
 * while folder and attribute failures come back as false. An output file takes its writes first
 * and Finish last, since Finish closes the handle.
 */
#include "platform/ZipFileSystem.h"

#include <system_error>
#include <vector>

#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Windows.h"
#include "zip/ZipReaderImpl.h"

namespace vandrel {
namespace win32 {
namespace {

// Call it directly after the failed call: another API call in between may replace the error that
// GetLastError gives.
[[noreturn]] void ThrowLastError(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// Opened for reading, shared for reading only: nobody writes the package while it is read.
class PackageFile : public platform::ZipPackage {
 public:
  PackageFile(ScopedFileHandle file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  std::uint64_t Size() const override { return size_; }

  // Gives fewer bytes than asked for only when the file ends first. The loop goes on after a short
  // read, so a caller need not.
  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      // The offset travels with each read, split into halves: 0x100000010 gives Offset 0x10 and
      // OffsetHigh 1.
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset + done);
      at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
      DWORD got = 0;
      if (!::ReadFile(file_.get(), static_cast<char*>(buffer) + done,
                      static_cast<DWORD>(size - done), &got, &at)) {
        // With an OVERLAPPED offset, a read that starts at or past the end fails with this error
        // instead of succeeding with zero bytes. It is the ordinary end, not a fault.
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
bool ModifiedTime(const std::optional<platform::ZipLocalTime>& local, LARGE_INTEGER& time) {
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
  // A date that does not exist, such as month 0, makes the conversion fail; `time` is then
  // untouched and the caller chooses another.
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

class OutputFile : public platform::ZipOutputFile {
 public:
  explicit OutputFile(ScopedFileHandle file) : file_(std::move(file)) {}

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

  // Times and attributes in one call on the open handle. A zero time leaves that time as it
  // is; attributes of zero would mean "unchanged", so a plain file is given "normal".
  bool Finish(const platform::ZipFileStamp& stamp) override {
    FILETIME now_time;
    ::GetSystemTimeAsFileTime(&now_time);
    LARGE_INTEGER now;
    now.LowPart = now_time.dwLowDateTime;
    now.HighPart = static_cast<LONG>(now_time.dwHighDateTime);
    // Fields left at zero, such as ChangeTime, stay unchanged on the file.
    FILE_BASIC_INFO info{};
    info.CreationTime = now;
    info.LastAccessTime = now;
    // Only the last write time comes from the package; without a usable one the file gets the
    // present time.
    if (!ModifiedTime(stamp.modified, info.LastWriteTime)) info.LastWriteTime = now;
    // Other bits are dropped: 0x31 (read-only, folder, archive) becomes 0x21.
    const DWORD attributes = stamp.dos_attributes & kSettableAttributes;
    info.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    const bool set =
        ::SetFileInformationByHandle(file_.get(), FileBasicInfo, &info, sizeof info) != 0;
    // The handle is released before closing, so file_ cannot close it a second time. A failed
    // close throws because written data may be lost, whereas a failed stamp only gives false.
    if (!::CloseHandle(file_.release())) ThrowLastError("CloseHandle");
    return set;
  }

 private:
  ScopedFileHandle file_;
};

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Tries the deepest folder first and climbs only when its parent is missing. For C:\a\b\c with
// only C:\a present, c fails, b is made by the recursive call, and then c succeeds.
bool MakeFolders(const std::wstring& folder) {
  if (folder.empty()) return false;
  if (::CreateDirectoryW(folder.c_str(), nullptr)) return true;
  const DWORD error = ::GetLastError();
  // A plain file under that name gives the same error, so the existing thing must prove to be a
  // folder.
  if (error == ERROR_ALREADY_EXISTS) return IsFolder(folder);
  if (error != ERROR_PATH_NOT_FOUND) return false;
  const std::size_t last = folder.find_last_of(L"\\/");
  // No parent is left to make, which also ends the recursion.
  if (last == std::wstring::npos || last == 0) return false;
  if (!MakeFolders(folder.substr(0, last))) return false;
  // The folder may exist by now: for "C:\a\b\" the parent is "C:\a\b", the same folder, made one
  // call deeper.
  return ::CreateDirectoryW(folder.c_str(), nullptr) || IsFolder(folder);
}

class ZipFileSystem : public platform::ZipFileSystem {
 public:
  platform::ZipNameRules NameRules() const override { return platform::ZipNameRules::kWindows; }

  std::wstring AbsolutePath(const std::wstring& path) override {
    // The measuring call counts the terminator and the filling call does not: "C:\a" gives 5, then
    // 4. So a length that reaches `needed` means the result did not fit, and the path is returned
    // as given.
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring absolute(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), needed, absolute.data(), nullptr);
    if (length == 0 || length >= needed) return path;
    absolute.resize(length);
    return absolute;
  }

  std::wstring DecodeOemName(std::string_view bytes) override {
    if (bytes.empty()) return std::wstring();
    const int size = static_cast<int>(bytes.size());
    const int length = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, wide.data(), length);
    return wide;
  }

  std::unique_ptr<platform::ZipPackage> OpenPackage(const std::wstring& path) override {
    // Opening fails while another handle has write access, and later writers are refused, so the
    // size taken below stays true for as long as the package is open.
    ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) ThrowLastError("CreateFileW");
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file.get(), &size)) ThrowLastError("GetFileSizeEx");
    return std::make_unique<PackageFile>(std::move(file),
                                         static_cast<std::uint64_t>(size.QuadPart));
  }

  bool CreateFolderChain(const std::wstring& folder) override { return MakeFolders(folder); }

  bool SetFolderAttributes(const std::wstring& folder, std::uint32_t dos_attributes) override {
    const DWORD attributes = dos_attributes & kSettableAttributes;
    // With nothing to set, the folder keeps the attributes it has.
    if (attributes == 0) return true;
    return ::SetFileAttributesW(folder.c_str(), attributes) != 0;
  }

  std::unique_ptr<platform::ZipOutputFile> CreateOutputFile(const std::wstring& path) override {
    // CREATE_ALWAYS empties an existing file at once, so its old content is gone even if
    // extraction fails later.
    ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) ThrowLastError("CreateFileW");
    return std::make_unique<OutputFile>(std::move(file));
  }
};

}  // namespace
}  // namespace win32

std::unique_ptr<platform::ZipFileSystem> platform::MakeZipFileSystem() {
  return std::make_unique<win32::ZipFileSystem>();
}

std::unique_ptr<ZipArchiveReader> CreateZipReader() {
  return zip::MakeZipReader(platform::MakeZipFileSystem());
}

}  // namespace vandrel
