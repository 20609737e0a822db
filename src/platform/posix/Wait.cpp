#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/posix/Posix.h"
#include "platform/posix/ScopedFd.h"

namespace vandrel::posix {

std::string RuntimeFolder() {
  std::string folder = AbsolutePathFromEnvironment("XDG_RUNTIME_DIR");
  if (!folder.empty()) return folder;
  // Without a runtime folder, a private one under /tmp. Anyone can create a name there first,
  // so it is used only when it is a real folder that this user owns and nobody else may enter.
  const uid_t uid = ::getuid();
  folder = "/tmp/vandrel-" + std::to_string(uid);
  ::mkdir(folder.c_str(), 0700);
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid ||
      (info.st_mode & 077) != 0) {
    return {};
  }
  return folder;
}

platform::MutexProbe WaitPlatform::ProbeMainApplicationMutex() {
  const std::string folder = RuntimeFolder();
  if (folder.empty()) return platform::MutexProbe::kFailed;
  const std::string path = folder + "/VANDREL_MUTEX_OBJECT";
  // Close-on-exec: the programs the helper starts must not inherit the lock and keep it alive.
  ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return platform::MutexProbe::kFailed;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    // Kept, never closed, until the process ends: the lock is ours for the helper's life.
    fd.release();
    return platform::MutexProbe::kCreated;
  }
  return errno == EWOULDBLOCK ? platform::MutexProbe::kAlreadyExisted
                              : platform::MutexProbe::kFailed;
}

void WaitPlatform::Sleep(int milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace vandrel::posix
