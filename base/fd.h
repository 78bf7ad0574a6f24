// Owner of a POSIX file descriptor: closes it once, never copies it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace base {

class fileDescriptor {
 public:
  fileDescriptor() noexcept = default;
  explicit fileDescriptor(int fd) noexcept : fd_(fd) {}
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  fileDescriptor(fileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fileDescriptor& operator=(fileDescriptor&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~fileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`. Only call this once
  // no other thread can still be using the old descriptor: a closed number
  // is reused at once.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Wakes threads blocked on a socket (accept, recv, send) without closing
  // it, so its number stays reserved until they are joined.
  void shutdown() const noexcept {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_ = -1;
};

}  // namespace base
