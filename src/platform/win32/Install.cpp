#include <cstdio>
#include <optional>
#include <tuple>
#include <vector>

#include "files/FileSystem.h"
#include "files/WriteOrder.h"
#include "platform/Text.h"
#include "platform/win32/GrowingString.h"
#include "platform/win32/HeldFiles.h"
#include "platform/win32/Paths.h"
#include "platform/win32/ScopedHandle.h"
#include "platform/win32/StepSecurity.h"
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

namespace {

// The SID as text ("S-1-5-18"); empty when it cannot be written.
std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return {};
  ScopedHandle<LocalMemoryTraits<wchar_t*>> owned(text);
  return text;
}

// The account that the helper runs as; empty when it cannot be told.
std::wstring UserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  ScopedKernelHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) return {};
  return SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

// The owner and access list of the file that `file` has open.
bool ReadSecurity(HANDLE file, FileSecurity& security) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  ScopedHandle<LocalMemoryTraits<PSECURITY_DESCRIPTOR>> owned(descriptor);
  security.owner = SidText(owner);
  security.has_access_list = list != nullptr;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!::GetAce(list, i, reinterpret_cast<void**>(&header))) return false;
    AccessEntry entry;
    entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both kinds hold the mask and then the SID.
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      entry.allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
      entry.mask = ace->Mask;
      entry.sid = SidText(const_cast<DWORD*>(&ace->SidStart));
    } else {
      // A kind that files seldom carry (callback, object): taken as granting everything to
      // someone unknown, so that it refuses rather than trusts.
      entry.mask = 0xFFFFFFFF;
      entry.sid = L"an entry of kind " + std::to_wstring(header->AceType);
    }
    security.entries.push_back(entry);
  }
  return true;
}

// Why another user could have written or replaced what is at `path`: its owner or its access
// list, or a link at its name when `follow` is false: a reparse point whose tag names another
// place (a symbolic link, a junction). Other reparse points (a cloud file's placeholder, a
// deduplicated file) hold the file itself and are looked at as files.
std::wstring ForeignWriterAt(const std::wstring& path, bool follow, const std::wstring& user) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  ScopedFileHandle file(::CreateFileW(ExtendedLengthPath(path).c_str(), READ_CONTROL,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, flags, nullptr));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FileSecurity security;
  if (!file ||
      !::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      !ReadSecurity(file.get(), security)) {
    return path + L" cannot be looked at (error " + std::to_wstring(::GetLastError()) + L")";
  }
  if (!follow && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      IsReparseTagNameSurrogate(tag.ReparseTag)) {
    return path + L" is a link";
  }
  const std::wstring why = ForeignWriter(security, user);
  return why.empty() ? why : path + L" " + why;
}

}  // namespace

// The step's name is looked up as before, so that a step that is not there is absent, with
// nothing said. Then the folder (as named, a link to it followed), each folder below it and the
// step, not followed, are opened and their security descriptors read.
platform::FoundStep InstallPlatform::FindStep(const std::wstring& folder,
                                              const std::wstring& name) {
  if (!::PathFileExistsW((folder + L'\\' + name).c_str())) return {};
  const std::wstring user = UserSid();
  if (user.empty()) {
    return {platform::FoundStep::Kind::kRefused, L"the user's account cannot be told"};
  }
  std::wstring path = folder;
  std::wstring why = ForeignWriterAt(path, true, user);
  for (std::wstring::size_type start = 0; why.empty() && start <= name.size();) {
    std::wstring::size_type end = name.find(L'\\', start);
    if (end == std::wstring::npos) end = name.size();
    path += L'\\' + name.substr(start, end - start);
    why = ForeignWriterAt(path, false, user);
    start = end + 1;
  }
  if (!why.empty()) return {platform::FoundStep::Kind::kRefused, why};
  return {platform::FoundStep::Kind::kTrusted, {}};
}

void InstallPlatform::ReportRefusedStep(const std::wstring& path, const std::wstring& why) {
  std::fprintf(stderr, "%s is not run: %s\n", Utf8FromWide(path).c_str(),
               Utf8FromWide(why).c_str());
  std::fflush(stderr);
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
