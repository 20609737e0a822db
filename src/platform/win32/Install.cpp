#include <optional>
#include <tuple>

#include "files/FileSystem.h"
#include "files/WriteOrder.h"
#include "platform/win32/GrowingString.h"
#include "platform/win32/HeldFiles.h"
#include "platform/win32/Paths.h"
#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Update.h"
#include "platform/win32/Windows.h"

namespace vandrel::win32 {
namespace {

// A path as one argument of a command line. Windows paths cannot hold a quotation mark, so
// quoting the whole is enough for a blank in it not to split it.
std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

// Starts `program` with `command_line`: no inherited handles, no creation flags, the helper's
// environment and current directory. The process, or none when it could not start.
ScopedKernelHandle Start(const std::wstring& program, std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
    return ScopedKernelHandle();
  }
  ::CloseHandle(process.hThread);
  return ScopedKernelHandle(process.hProcess);
}

// The system's own cmd.exe, by its full path; empty when the system folder is not known. Never
// %ComSpec%, which the caller sets: a caller with ComSpec=cmd.exe had CreateProcessW look for it
// in the current directory, the target, and the package's own cmd.exe ran the batch.
std::wstring CommandInterpreter() {
  const std::wstring system = GrowingString([](wchar_t* buffer, DWORD size) {
    return static_cast<DWORD>(::GetSystemDirectoryW(buffer, size));
  });
  if (system.empty()) return {};
  return system + L"\\cmd.exe";
}

// The file's identity: its volume's serial number and its index on that volume. It is opened for
// no access, which no sharing mode of a program that holds it refuses.
std::optional<std::tuple<DWORD, DWORD, DWORD>> FileIdentity(const std::wstring& path) {
  const ScopedFileHandle file(::CreateFileW(ExtendedLengthPath(path).c_str(), 0,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION information;
  if (!file || !::GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
  return std::make_tuple(information.dwVolumeSerialNumber, information.nFileIndexHigh,
                         information.nFileIndexLow);
}

}  // namespace

// CopyFileW writes straight over its target, and a copy that fails midway (a full disk, a read
// error, a killed helper) would leave neither the old program nor the new one. So the copy goes
// to a temporary file beside the target and is moved over it as an extracted file is.
// The target is taken in its full form, so that its folder and name split at a backslash: the
// main application may name it with slashes, or relative to the current directory or drive.
bool InstallPlatform::CopyReplacing(const std::wstring& from, const std::wstring& to) {
  const std::wstring full = FullPath(to);
  return files::ReplaceWithCopy(*files::MakeFileSystem(held_files_), from, full.empty() ? to : full,
                                L'\\');
}

bool InstallPlatform::SameFile(const std::wstring& a, const std::wstring& b) {
  const auto first = FileIdentity(a);
  return first && first == FileIdentity(b);
}

void InstallPlatform::RemoveFile(const std::wstring& path) { DeleteHeldFile(path, held_files_); }

void InstallPlatform::StartProgram(const std::wstring& path) { Start(path, Quoted(path)); }

void InstallPlatform::RunBatch(const std::wstring& path, std::chrono::milliseconds bound) {
  // With /s the interpreter drops the outer pair of quotation marks and runs the rest as it
  // stands: the quoted path, whatever blanks or parentheses it holds.
  const std::wstring interpreter = CommandInterpreter();
  if (interpreter.empty()) return;
  ScopedKernelHandle batch =
      Start(interpreter, Quoted(interpreter) + L" /s /c \"" + Quoted(path) + L"\"");
  if (batch) ::WaitForSingleObject(batch.get(), static_cast<DWORD>(bound.count()));
}

void InstallPlatform::CreateFolderChain(const std::wstring& folder) {
  ::SHCreateDirectory(nullptr, folder.c_str());
}

bool InstallPlatform::PathExists(const std::wstring& path) {
  return ::PathFileExistsW(path.c_str()) != FALSE;
}

// cmd does not take a network path (\\server\share) as its current directory: it warns and runs
// in the Windows folder, where the batch's relative name would lead to another batch (in
// C:\Windows\Temp, which users may write). So such a folder counts as one the batch cannot run in.
bool InstallPlatform::MakeCurrentDirectory(const std::wstring& folder) {
  if (!::SetCurrentDirectoryW(folder.c_str())) return false;
  return folder.rfind(L"\\\\", 0) != 0;
}

// GetFullPathNameW: against the current directory, or that of the drive a path like "D:rel"
// names.
std::wstring InstallPlatform::AbsolutePath(const std::wstring& path) {
  const std::wstring full = FullPath(path);
  return full.empty() ? path : full;
}

void InstallPlatform::PostCompletion(platform::WindowHandle window, unsigned message) {
  ::PostMessageW(static_cast<HWND>(window), message, 0, 0);
}

std::unique_ptr<ZipArchiveReader> InstallPlatform::CreateZipReader() {
  return vandrel::CreateZipReader(held_files_);
}

}  // namespace vandrel::win32
