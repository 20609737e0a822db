#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/posix/Posix.h"
#include "platform/posix/ScopedFd.h"

namespace vandrel::posix {
namespace {

bool IsFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string Octal(mode_t mode) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03o", static_cast<unsigned>(mode & 0777));
  return digits;
}

}  // namespace

std::string RuntimeFolder(std::string& why) {
  // $XDG_RUNTIME_DIR when it names a folder. Set but naming none (a session that has ended, a
  // shell that kept the variable of another user's session), it is passed over as if unset:
  // the lock would otherwise be looked for where nobody can take it.
  std::string folder = AbsolutePathFromEnvironment("XDG_RUNTIME_DIR");
  if (!folder.empty() && IsFolder(folder)) return folder;
  // Without a runtime folder, a private one under /tmp. Anyone can create a name there first,
  // so it is used only when it is a real folder that this user owns and nobody else may enter.
  const uid_t uid = ::getuid();
  folder = "/tmp/vandrel-" + std::to_string(uid);
  ::mkdir(folder.c_str(), 0700);
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0) {
    why = folder + ": " + std::strerror(errno);
  } else if (!S_ISDIR(info.st_mode)) {
    why = folder + " is not a folder";
  } else if (info.st_uid != uid) {
    why = folder + " is owned by user " + std::to_string(info.st_uid) + ", not by user " +
          std::to_string(uid);
  } else if ((info.st_mode & 077) != 0) {
    why = folder + " has mode " + Octal(info.st_mode) + ": other users may enter it";
  } else {
    return folder;
  }
  return {};
}

// Where the lock cannot be looked at, whether the main application runs cannot be told. It is
// then taken as running: going on would update the product under a running main application,
// and two helpers started a second apart both went on and ran their batches at once. Standard
// error says why, once per reason (the wait probes twice).
platform::MutexProbe WaitPlatform::CannotTell(const std::string& why) {
  if (why != told_) {
    std::fprintf(stderr, "Cannot tell whether the main application runs: %s\n", why.c_str());
    told_ = why;
  }
  return platform::MutexProbe::kCannotTell;
}

platform::MutexProbe WaitPlatform::ProbeMainApplicationMutex() {
  std::string why;
  const std::string folder = RuntimeFolder(why);
  if (folder.empty()) return CannotTell(why);
  const std::string path = folder + "/VANDREL_MUTEX_OBJECT";
  // Close-on-exec: the programs the helper starts must not inherit the lock and keep it alive.
  ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return CannotTell(path + ": " + std::strerror(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    // Kept, never closed, until the process ends: the lock is ours for the helper's life.
    fd.release();
    return platform::MutexProbe::kCreated;
  }
  if (errno == EWOULDBLOCK) return platform::MutexProbe::kAlreadyExisted;
  return CannotTell(path + ": " + std::strerror(errno));
}

void WaitPlatform::Sleep(int milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace vandrel::posix
