/*
 * Takes, tries and releases whole-file locks through the fs wrappers, so that a failure to take
 * one can be injected.
 */
#include "fs/flock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "fs/io.h"

namespace ghnsw {

FlockGuard::FlockGuard(int fd) : fd_(fd), locked_(fs::flock(fd, LOCK_EX) == 0) {}

FlockGuard::~FlockGuard() {
  // Unlocking without a grant could drop a lock already held through the same open file
  // description.
  if (locked_) unflock(fd_);
}

bool try_flock_exclusive(int fd, const std::string& path, const std::string& what) {
  if (fs::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int err = errno;
  if (err == EWOULDBLOCK) return false;
  throw fs::file_error(what, path, err);
}

void unflock(int fd) {
  fs::flock(fd, LOCK_UN);
}

bool path_names(const std::string& path, int fd) {
  struct stat open_file {};
  struct stat named {};
  return fs::fstat(fd, &open_file) == 0 && fs::stat(path, &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace ghnsw
