/*
 * Checks device number lookup against the real kernel: an ext2 image is attached to a loop device
 * and mounted, then the number is read through the mount and through the device node, and a
 * complete eject attempt is followed through its log. The fixture does its setup in the
 * constructor and stops at the first step the machine refuses, leaving the reason in `skip`, which
 * the test must check before using anything else. A second test covers paths that give no number
 * and needs no setup.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "eject/Eject.h"
#include "fakes/FakeLog.h"
#include "platform/RealPlatform.h"
#include "platform/posix/Eject.h"
#include "platform/posix/Posix.h"
#include "platform/posix/ScopedFd.h"

extern char** environ;

namespace vandrel {
namespace {

using Outcome = platform::DeviceNumberReading::Outcome;

// True only when the program started, exited by itself and returned 0; death by a signal counts as
// failure. The arguments are taken by value because argv needs writable strings, which must stay
// in place until the spawn.
bool Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A real loop device with an ext2 file system on it, mounted in a temporary folder. Needs
// root and a usable /dev/loop-control; `skip` says why when it cannot be had.
class MountedLoopDevice {
 public:
  MountedLoopDevice() {
    if (::geteuid() != 0) {
      skip = "needs root to attach and mount a loop device";
      return;
    }
    posix::ScopedFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) {
      skip = "/dev/loop-control cannot be opened";
      return;
    }
    const std::string image = (folder_.path() / "volume.img").string();
    std::ofstream(image).close();
    // Extends the empty file to 8 << 20 = 8388608 bytes (8 MiB), from which mke2fs takes the file
    // system's size.
    if (::truncate(image.c_str(), 8 << 20) != 0) {
      skip = "cannot create the image file";
      return;
    }
    // -F makes mke2fs accept a regular file instead of a block device.
    if (!Run({"mke2fs", "-q", "-F", "-t", "ext2", image})) {
      skip = "mke2fs (e2fsprogs) is missing or failed";
      return;
    }
    // This only names a free index and does not reserve it. If another process takes the device
    // first, LOOP_SET_FD below fails and the test is skipped.
    const int free_index = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (free_index < 0) {
      skip = "no free loop device";
      return;
    }
    number = free_index;
    device_path = "/dev/loop" + std::to_string(number);
    loop_.reset(::open(device_path.c_str(), O_RDWR | O_CLOEXEC));
    // Needed only for the attach: the kernel keeps its own reference to the image, so this
    // descriptor may close at the end of the constructor.
    posix::ScopedFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop_ || !backing || ::ioctl(loop_.get(), LOOP_SET_FD, backing.get()) != 0) {
      skip = "cannot attach " + device_path;
      loop_.reset();
      return;
    }
    // Detached by the kernel once it is unmounted and our descriptor is closed.
    loop_info64 info = {};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    ::ioctl(loop_.get(), LOOP_SET_STATUS64, &info);
    mount_point = (folder_.path() / "mnt").string();
    ::mkdir(mount_point.c_str(), 0700);
    if (::mount(device_path.c_str(), mount_point.c_str(), "ext2", 0, nullptr) != 0) {
      skip = "cannot mount " + device_path + " (no mount permission here)";
      ::ioctl(loop_.get(), LOOP_CLR_FD, 0);
      return;
    }
    // Set last, so the destructor unmounts only what was really mounted.
    mounted_ = true;
  }

  ~MountedLoopDevice() {
    if (mounted_) ::umount2(mount_point.c_str(), 0);
  }

  std::string skip;
  int number = -1;
  std::string device_path;
  std::string mount_point;

 private:
  // Declared before `loop_`, so it is destroyed after it: unmount first, then the descriptor
  // closes, then the folder object goes.
  testing::TempFolder folder_;
  posix::ScopedFd loop_;
  bool mounted_ = false;
};

TEST(LoopDevice, AMountPointIsFoundOnItsDevice) {
  MountedLoopDevice loop;
  if (!loop.skip.empty()) GTEST_SKIP() << "Skipped: " << loop.skip;

  posix::EjectPlatform eject;
  // 7 is the loop driver's major number, so loop3 would be makedev(7, 3) = 7 * 256 + 3 = 1795.
  const std::int32_t expected = static_cast<std::int32_t>(makedev(7, loop.number));
  // The root of the mount, a directory that mke2fs created inside it and the device node itself
  // must all give the same number.
  for (const std::string& path :
       {loop.mount_point, loop.mount_point + "/lost+found", loop.device_path}) {
    const platform::DeviceNumberReading reading = eject.ReadDeviceNumber(posix::WidePath(path));
    EXPECT_EQ(reading.outcome, Outcome::kRead) << path;
    EXPECT_EQ(reading.device_number, expected) << path;
  }

  // The whole lookup on the real machine: the loop device matches, and since no user unplugs
  // a loop device it has no parent, so nothing is ever ejected.
  testing::ScopedFakeLog log;
  EXPECT_FALSE(EjectDrive(eject, posix::WidePath(loop.mount_point)));
  const std::vector<std::string> lines = log.Lines();
  // Stops the test here if the log is too short, since size() - 2 below would otherwise wrap
  // around.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(),
            "INFO: [Helper]Vandrel's device number is: " + std::to_string(expected) + ".");
  EXPECT_THAT(lines, ::testing::Contains("INFO: [Helper]EnumerateDevices: " + loop.device_path));
  EXPECT_EQ(lines[lines.size() - 2],
            "INFO: [Helper]Matched device path: " + loop.device_path + ".");
  EXPECT_EQ(lines.back(), "INFO: [Helper]Get parent device result: 13.");
}

// Separates the two failures: a missing or empty path cannot be opened, while /proc/self opens and
// only the query for a disk number fails.
TEST(RealPaths, WithoutABlockDeviceOrThatDoNotExist) {
  posix::EjectPlatform eject;
  EXPECT_EQ(eject.ReadDeviceNumber(L"/nonexistent/vandrel").outcome, Outcome::kCannotOpen);
  EXPECT_EQ(eject.ReadDeviceNumber(L"").outcome, Outcome::kCannotOpen);
  // /proc is a file system without a disk everywhere.
  EXPECT_EQ(eject.ReadDeviceNumber(L"/proc/self").outcome, Outcome::kQueryFailed);
}

}  // namespace
}  // namespace vandrel
