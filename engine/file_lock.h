// FileLock: the writer lock of one collection, held for the lifetime of the object.
//
// Writers of a collection (every operation that changes its files) serialise on one lock file.
// Threads of this process wait, without limit, on an in-process mutex shared by every FileLock
// on the same path string; processes meet at flock(LOCK_EX) on the file, which is retried
// 6000 times 100 ms apart (about ten minutes) before the constructor gives up. The lock file is
// created (0644) if missing and never removed here. A granted flock counts only while the path
// still names the locked file (device and inode): a file that destroy() unlinked, or that was
// replaced, meanwhile is let go and the path opened again, so that two writers never hold locks
// on two different files of one path.
//
// Any thread may construct a FileLock; the object is released by the thread that holds it, in
// its destructor, flock first and then the mutex. A constructor that throws holds nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace ghnsw_mgr {

class FileLock {
 public:
  // Throws std::runtime_error when the file cannot be opened, flock fails for a reason other
  // than a conflicting lock, or the conflicting lock outlasts every try.
  explicit FileLock(const std::string& path);
  ~FileLock();

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> guard_;
  std::string path_;
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace ghnsw_mgr
