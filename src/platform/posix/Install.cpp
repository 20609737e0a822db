#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "files/FileSystem.h"
#include "files/WriteOrder.h"
#include "platform/posix/Posix.h"
#include "platform/posix/ScopedFd.h"
#include "platform/posix/Update.h"

extern char** environ;

namespace vandrel::posix {
namespace {

// Starts `program` (a path, not looked up in PATH) with the helper's environment and current
// directory. The process id, or -1 when it could not start.
pid_t Spawn(const std::string& program, std::initializer_list<const char*> args, short flags) {
  std::vector<char*> argv;
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The helper's own signal mask (GTK's threads block some signals) is not handed on.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
  pid_t pid = -1;
  const int error =
      ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return error == 0 ? pid : -1;
}

}  // namespace

// The copy goes through the output file of an extracted entry: written beside the target under
// the helper's own temporary name and renamed over it, so that a target that is still mapped by
// a running program is replaced all the same ("text file busy" otherwise) and never left half
// written.
bool InstallPlatform::CopyReplacing(const std::wstring& from, const std::wstring& to) {
  return files::ReplaceWithCopy(*files::MakeFileSystem(), from, to, L'/');
}

bool InstallPlatform::SameFile(const std::wstring& a, const std::wstring& b) {
  struct stat first, second;
  if (::stat(NativePath(a).c_str(), &first) != 0 || ::stat(NativePath(b).c_str(), &second) != 0) {
    return false;
  }
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void InstallPlatform::RemoveFile(const std::wstring& path) { ::unlink(NativePath(path).c_str()); }

void InstallPlatform::StartProgram(const std::wstring& path) {
  // A session of its own: the program neither gets the terminal's hang-up nor ends with the
  // helper. Nobody waits for it; once the helper has exited, init reaps it.
  const std::string program = NativePath(path);
  Spawn(program, {program.c_str()}, POSIX_SPAWN_SETSID);
}

void InstallPlatform::RunBatch(const std::wstring& path, std::chrono::milliseconds bound) {
  const std::string batch = NativePath(path);
  const pid_t pid = Spawn("/bin/sh", {"sh", batch.c_str()}, 0);
  if (pid < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return;
    // Past the bound the batch keeps running on its own; nothing more waits for it.
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void InstallPlatform::CreateFolderChain(const std::wstring& folder) {
  MakeFolderChain(NativePath(folder), 0777);
}

std::string ForeignWriter(const struct stat& info, uid_t user) {
  if (S_ISLNK(info.st_mode)) return "is a symbolic link";
  if (info.st_uid != user && info.st_uid != 0) {
    return "is owned by user " + std::to_string(info.st_uid) + ", not by user " +
           std::to_string(user) + " or root";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("has mode ") + mode + ": other users may write to it";
  }
  return {};
}

// The step's name is looked up first as before (a link followed), so that a step that is not
// there is absent, with nothing said. Then each place from the folder down to the step is opened
// from the one above it, never through a link, and what was opened is looked at: nothing on the
// way can be swapped for another user's, since no other user may write to the folders that
// hold it. The folder itself is taken as named.
platform::FoundStep InstallPlatform::FindStep(const std::wstring& folder,
                                              const std::wstring& name) {
  std::string path = NativePath(folder);
  const std::string step = NativePath(name);
  struct stat info;
  if (::stat((path + '/' + step).c_str(), &info) != 0) return {};
  const uid_t user = ::getuid();
  ScopedFd at(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string::size_type start = 0;
  for (;;) {
    if (!at || ::fstat(at.get(), &info) != 0) {
      return {platform::FoundStep::Kind::kRefused,
              WidePath(path + " cannot be looked at: " + std::strerror(errno))};
    }
    const std::string why = ForeignWriter(info, user);
    if (!why.empty()) return {platform::FoundStep::Kind::kRefused, WidePath(path + ' ' + why)};
    if (start > step.size()) return {platform::FoundStep::Kind::kTrusted, {}};
    std::string::size_type end = step.find('/', start);
    if (end == std::string::npos) end = step.size();
    const std::string part = step.substr(start, end - start);
    path += '/' + part;
    at = ScopedFd(::openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    start = end + 1;
  }
}

void InstallPlatform::ReportRefusedStep(const std::wstring& path, const std::wstring& why) {
  std::fprintf(stderr, "%s is not run: %s\n", NativePath(path).c_str(), NativePath(why).c_str());
}

bool InstallPlatform::MakeCurrentDirectory(const std::wstring& folder) {
  return ::chdir(NativePath(folder).c_str()) == 0;
}

std::wstring InstallPlatform::AbsolutePath(const std::wstring& path) {
  if (path.empty() || path.front() == L'/') return path;
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) return path;
  std::wstring absolute = WidePath(cwd) + L'/' + path;
  std::free(cwd);
  return absolute;
}

void InstallPlatform::PostCompletion(platform::WindowHandle window, unsigned message) {
  if (window != nullptr) static_cast<ModalWindow*>(window)->Post(message);
}

std::unique_ptr<ZipArchiveReader> InstallPlatform::CreateZipReader() {
  return vandrel::CreateZipReader();
}

}  // namespace vandrel::posix
