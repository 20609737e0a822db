#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/posix/Posix.h"
#include "platform/posix/ScopedFd.h"
#include "platform/posix/Update.h"
#include "zip/ZipNames.h"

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

bool WriteAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool CopyContents(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t read = ::read(from, buffer, sizeof buffer);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return false;
    if (read == 0) return true;
    if (!WriteAll(to, buffer, static_cast<std::size_t>(read))) return false;
  }
}

}  // namespace

bool InstallPlatform::CopyReplacing(const std::wstring& from, const std::wstring& to) {
  const std::string source = NativePath(from);
  ScopedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (!in || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;

  // Written beside the target under the helper's own temporary name and renamed over it: a
  // target that is still mapped by a running program is replaced all the same ("text file
  // busy" otherwise), and never left half written. O_EXCL passes over a name already taken.
  const std::uint64_t process = static_cast<std::uint32_t>(::getpid());
  std::string temporary;
  ScopedFd out;
  for (std::uint32_t count = 0; !out; ++count) {
    temporary = NativePath(zip::TemporaryPathFor(to, L'/', process << 32 | count));
    out.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) return false;
  }
  // The permission bits only: an executable stays executable; set-id bits are not carried over.
  const bool copied =
      CopyContents(in.get(), out.get()) && ::fchmod(out.get(), info.st_mode & 0777) == 0 &&
      ::close(out.release()) == 0 && ::rename(temporary.c_str(), NativePath(to).c_str()) == 0;
  if (!copied) ::unlink(temporary.c_str());
  // Temporary files of copies that a killed helper left are swept, whatever became of this one.
  zip::RemoveLeftoversOf(*platform::MakeZipFileSystem(), to, L'/');
  return copied;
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

bool InstallPlatform::PathExists(const std::wstring& path) {
  struct stat info;
  return ::stat(NativePath(path).c_str(), &info) == 0;
}

void InstallPlatform::MakeCurrentDirectory(const std::wstring& folder) {
  ::chdir(NativePath(folder).c_str());
}

void InstallPlatform::PostCompletion(platform::WindowHandle window, unsigned message) {
  if (window != nullptr) static_cast<ModalWindow*>(window)->Post(message);
}

std::unique_ptr<ZipArchiveReader> InstallPlatform::CreateZipReader() {
  return vandrel::CreateZipReader();
}

}  // namespace vandrel::posix
