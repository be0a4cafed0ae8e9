// Advisory whole-file locks (flock) on open descriptors.
//
// FlockGuard waits for an exclusive lock on a descriptor that outlives it and unlocks in its
// destructor, so that every error path releases the lock before the descriptor is closed (declare
// the guard after the UniqueFd). try_flock_exclusive() asks without waiting. A granted lock is
// the lock of the file the descriptor is open on, which a rename or unlink may meanwhile have
// taken the path away from: path_names() tells whether the path still names that file.
#pragma once

#include <string>

namespace ghnsw {

class FlockGuard {
 public:
  // Blocks until the exclusive lock is granted; locked() is false when flock() failed.
  explicit FlockGuard(int fd);
  ~FlockGuard();
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;

  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_;
};

// True when the exclusive lock on `fd` was granted, false when another holder has it. Any other
// failure throws std::runtime_error "<what>: <path>: <strerror>".
bool try_flock_exclusive(int fd, const std::string& path, const std::string& what);
// Releases a lock taken by try_flock_exclusive (errors ignored).
void unflock(int fd);

// True when `path` names the file open on `fd` (same device and inode).
bool path_names(const std::string& path, int fd);

}  // namespace ghnsw
