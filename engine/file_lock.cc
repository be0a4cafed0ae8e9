#include "engine/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <unordered_map>

#include "fs/flock.h"
#include "fs/io.h"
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
      fd.reset(ghnsw::fs::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (!fd.valid()) {
        throw ghnsw::fs::file_error("FileLock: failed to open lock file", path, errno);
      }
    }
    if (ghnsw::try_flock_exclusive(fd.get(), path, "FileLock: flock failed")) {
      if (ghnsw::path_names(path, fd.get())) {
        fd_ = fd.release();
        locked_ = true;
        return;
      }
      ghnsw::unflock(fd.get());
      fd.reset();
      continue;
    }
    ::usleep(kFlockRetrySleepUs);
  }
  throw std::runtime_error("FileLock: timeout waiting for lock (another process writing): " + path);
}

FileLock::~FileLock() {
  if (fd_ >= 0 && locked_) {
    ghnsw::unflock(fd_);
    ghnsw::fs::close(fd_);
    fd_ = -1;
    locked_ = false;
  }
  // guard_ then unlocks the in-process mutex (members die in reverse order), so a thread of this
  // process waiting for it finds the flock already free.
}

}  // namespace ghnsw_mgr
