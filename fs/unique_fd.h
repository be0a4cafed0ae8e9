// Owning handles for a POSIX file descriptor and for an advisory flock() held on one.
//
// UniqueFd closes its descriptor when destroyed or reset(); release() hands it over to another
// owner.
// FlockGuard holds an exclusive flock() on a descriptor that outlives it and unlocks in its
// destructor, so that every error path releases the lock before the descriptor is closed (declare
// the guard after the UniqueFd). Neither is copied; each is used by one thread at a time.
#pragma once

#include <sys/file.h>
#include <unistd.h>

namespace ghnsw {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

class FlockGuard {
 public:
  // Blocks until the exclusive lock is granted; locked() is false when flock() failed.
  explicit FlockGuard(int fd) : fd_(fd), locked_(::flock(fd, LOCK_EX) == 0) {}
  ~FlockGuard() {
    if (locked_) ::flock(fd_, LOCK_UN);
  }
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;

  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_;
};

}  // namespace ghnsw
