#include "engine/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <unordered_map>

#include "fs/unique_fd.h"

namespace ghnsw_mgr {

namespace {

constexpr int kFlockTries = 6000;
constexpr useconds_t kFlockRetrySleepUs = 100000;

// One mutex per lock path string while any FileLock on it exists. Entries are never erased:
// an expired entry is refilled by the next lock of the path.
std::shared_ptr<std::mutex> path_mutex(const std::string& path) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> hold(registry_mutex);
  std::weak_ptr<std::mutex>& entry = registry[path];
  std::shared_ptr<std::mutex> mutex = entry.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    entry = mutex;
  }
  return mutex;
}

// True when `path` still names the file open on `fd`.
bool path_names(const std::string& path, int fd) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

// destroy() unlinks the lock file while holding it, and another writer may create a fresh one
// right after. A process that opened the old file before that and then wins its flock holds a
// lock nobody else will ever ask for, so a won lock counts only while the path still names the
// locked file; otherwise it is dropped and the path opened again (within the same tries).
FileLock::FileLock(const std::string& path)
    : mutex_(path_mutex(path)), guard_(*mutex_), path_(path) {
  ghnsw::UniqueFd fd;
  for (int attempt = 0; attempt < kFlockTries; ++attempt) {
    if (!fd.valid()) {
      fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (!fd.valid()) throw std::runtime_error("FileLock: failed to open lock file: " + path);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (path_names(path, fd.get())) {
        fd_ = fd.release();
        locked_ = true;
        return;
      }
      ::flock(fd.get(), LOCK_UN);
      fd.reset();
      continue;
    }
    if (errno != EWOULDBLOCK) throw std::runtime_error("FileLock: flock failed: " + path);
    ::usleep(kFlockRetrySleepUs);
  }
  throw std::runtime_error("FileLock: timeout waiting for lock (another process writing): " + path);
}

FileLock::~FileLock() {
  if (fd_ >= 0 && locked_) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    locked_ = false;
  }
  // guard_ then unlocks the in-process mutex (members die in reverse order), so a thread of this
  // process waiting for it finds the flock already free.
}

}  // namespace ghnsw_mgr
