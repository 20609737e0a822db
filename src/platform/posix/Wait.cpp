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

// Why another user could put a name into `folder` or swap one in it; empty when none can: it is
// a folder owned by this user or by root that nobody else may write in. `info` is its lstat
// (stat for the home folder, which may be reached through a link that root made).
std::string WhyOthersMayWrite(const std::string& folder, const struct stat& info, uid_t uid) {
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
  if (info.st_uid != uid && info.st_uid != 0) {
    return folder + " is owned by user " + std::to_string(info.st_uid) + ", not by user " +
           std::to_string(uid);
  }
  if ((info.st_mode & 022) != 0)
    return folder + " has mode " + Octal(info.st_mode) + ": other users may write in it";
  return {};
}

}  // namespace

std::string RuntimeFolder(std::string& why) {
  // $XDG_RUNTIME_DIR when it names a folder. Set but naming none (a session that has ended, a
  // shell that kept the variable of another user's session), it is passed over as if unset:
  // the lock would otherwise be looked for where nobody can take it.
  std::string folder = AbsolutePathFromEnvironment("XDG_RUNTIME_DIR");
  if (!folder.empty() && IsFolder(folder)) return folder;
  // Without a runtime folder, a private one under the user's home: ~/.cache/Tolvence/Vandrel.
  // A folder under /tmp could be made first by any other user, who then stopped every update
  // for good (seen: /tmp/vandrel-UID made by a second user); and anyone who can open the lock
  // file can flock it. In the home no one else can make a name, as long as the home and every
  // folder below it are the user's (or root's) and nobody else may write in them, and the last
  // folder lets nobody else in.
  const std::string home = HomeFolder();
  if (home.empty()) {
    why = "no XDG_RUNTIME_DIR and no home folder";
    return {};
  }
  const uid_t uid = ::getuid();
  struct stat info;
  if (::stat(home.c_str(), &info) != 0) {
    why = home + ": " + std::strerror(errno);
    return {};
  }
  why = WhyOthersMayWrite(home, info, uid);
  if (!why.empty()) return {};
  folder = home;
  for (const char* name : {".cache", "Tolvence", "Vandrel"}) {
    folder += '/';
    folder += name;
    ::mkdir(folder.c_str(), 0700);
    if (::lstat(folder.c_str(), &info) != 0) {
      why = folder + ": " + std::strerror(errno);
      return {};
    }
    why = WhyOthersMayWrite(folder, info, uid);
    if (!why.empty()) return {};
  }
  if (info.st_uid != uid) {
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
