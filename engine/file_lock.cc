#include "engine/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <unordered_map>

#include "index/unique_fd.h"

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

FileLock::FileLock(const std::string& path)
    : mutex_(path_mutex(path)), guard_(*mutex_), path_(path) {
  ghnsw::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) throw std::runtime_error("FileLock: failed to open lock file: " + path);
  for (int attempt = 0; attempt < kFlockTries; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd.release();
      locked_ = true;
      return;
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
