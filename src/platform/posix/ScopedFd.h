/*
 * Closes a POSIX descriptor when its owner ends; ownership can move but not be copied, because
 * declaring the move operations removes the copying ones.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace vandrel::posix {

// Owns one file descriptor; -1 means none.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    // The source is emptied first, so a self-move keeps its descriptor.
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~ScopedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace vandrel::posix
