/*
 * Forwards file calls to the system, with a fault injector in front that can make one chosen call
 * fail. An injectable wrapper asks fault_here, or transfer_count when it moves bytes; both lead to
 * counted_fault, which numbers the calls and records the one that fires. The state is shared by
 * the whole process: atomics hold the switch, the counter and the plan, and a mutex guards the
 * report. arm_fault stores the plan before it sets the switch, and disarm_fault clears the switch
 * before it hands the report out. The remaining functions build error texts and FileErrors.
 */
#include "fs/io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace ghnsw::fs {

namespace {

// Set while disarmed, then published by the store that arms (read only once that is seen).
std::atomic<bool> armed{false};
std::atomic<uint64_t> counted{0};
// 1-based number of the call to fail; 0 makes a run that fails nothing and lists its calls.
std::atomic<uint64_t> fail_at{0};
std::atomic<FaultKind> fail_kind{FaultKind::kIoError};
std::mutex report_mutex;
FaultReport report;  // fired, call and path; guarded by report_mutex

// Asks /proc for the name behind a descriptor. readlink is called directly, so the lookup is not
// itself counted, and it adds no terminator, hence the explicit length. When it fails, the link's
// own name is returned.
std::string path_of(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : link;
}

// The armed path of fault_here: counts the call (transfers only in short-count mode) and tells
// whether it is the one to fail. The call concerns `path`, or the file open at `fd` when fd >= 0.
bool counted_fault(const char* call, bool transfer, const std::string& path, int fd) {
  // Acquire pairs with the release store in arm_fault: a thread that sees that store here also
  // sees the plan stored before it.
  if (!armed.load(std::memory_order_acquire)) return false;
  if (fail_kind.load(std::memory_order_relaxed) == FaultKind::kShortCount && !transfer) {
    return false;
  }
  // fetch_add returns the old count, so the first call gets n = 1. With fail_at 3, calls 1 and 2
  // pass, the third fires, and later ones pass again because the counter has gone beyond it.
  const uint64_t n = counted.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t at = fail_at.load(std::memory_order_relaxed);
  if (at == 0) {
    const std::lock_guard<std::mutex> hold(report_mutex);
    report.trace.emplace_back(call, fd >= 0 ? path_of(fd) : path);
    return false;
  }
  if (n != at) return false;
  const std::lock_guard<std::mutex> hold(report_mutex);
  report.fired = true;
  report.call = call;
  report.path = fd >= 0 ? path_of(fd) : path;
  return true;
}

// Whether this call is the one to fail. Disarmed, only the relaxed load is paid.
bool fault_here(const char* call, bool transfer, const std::string& path) {
  if (!armed.load(std::memory_order_relaxed)) [[likely]] {
    return false;
  }
  return counted_fault(call, transfer, path, -1);
}

bool fault_here(const char* call, bool transfer, int fd) {
  if (!armed.load(std::memory_order_relaxed)) [[likely]] {
    return false;
  }
  return counted_fault(call, transfer, std::string(), fd);
}

// An injected failure of a call that moves no bytes, or that is not cut short.
int injected_error() {
  return fail_kind.load(std::memory_order_relaxed) == FaultKind::kNoSpace ? ENOSPC : EIO;
}

int failed() {
  // Set after fault_here has run, so an errno left by the readlink in path_of cannot replace the
  // injected one.
  errno = injected_error();
  return -1;
}

// The byte count a transfer makes: half of it when this call is cut short, else all; -1 (with
// errno set) when it is to fail outright.
ssize_t transfer_count(const char* call, int fd, size_t count, bool& cut) {
  // Cut short, a transfer of 4096 bytes becomes 2048 and one of 1 byte becomes 0. cut tells the
  // wrapper that a result of 0 or -1 was injected and must be returned without a system call; a
  // plain request for 0 bytes still goes to the system.
  cut = fault_here(call, true, fd);
  if (!cut) return static_cast<ssize_t>(count);
  if (fail_kind.load(std::memory_order_relaxed) != FaultKind::kShortCount) return failed();
  return static_cast<ssize_t>(count / 2);
}

}  // namespace

int open(const std::string& path, int flags, mode_t mode) {
  if (fault_here("open", false, path)) return failed();
  return ::open(path.c_str(), flags, mode);
}

ssize_t read(int fd, void* buf, size_t count) {
  bool cut = false;
  const ssize_t n = transfer_count("read", fd, count, cut);
  if (n <= 0 && cut) return n;
  return ::read(fd, buf, static_cast<size_t>(n));
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  bool cut = false;
  const ssize_t n = transfer_count("pread", fd, count, cut);
  if (n <= 0 && cut) return n;
  return ::pread(fd, buf, static_cast<size_t>(n), offset);
}

ssize_t write(int fd, const void* buf, size_t count) {
  bool cut = false;
  const ssize_t n = transfer_count("write", fd, count, cut);
  if (n <= 0 && cut) return n;
  return ::write(fd, buf, static_cast<size_t>(n));
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  bool cut = false;
  const ssize_t n = transfer_count("pwrite", fd, count, cut);
  if (n <= 0 && cut) return n;
  return ::pwrite(fd, buf, static_cast<size_t>(n), offset);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (fault_here("lseek", false, fd)) return failed();
  return ::lseek(fd, offset, whence);
}

int fsync(int fd) {
  if (fault_here("fsync", false, fd)) return failed();
  return ::fsync(fd);
}

int fdatasync(int fd) {
  if (fault_here("fdatasync", false, fd)) return failed();
  return ::fdatasync(fd);
}

int ftruncate(int fd, off_t length) {
  if (fault_here("ftruncate", false, fd)) return failed();
  return ::ftruncate(fd, length);
}

int fallocate(int fd, off_t offset, off_t length) {
  // posix_fallocate returns its error number, so the injected one is returned the same way rather
  // than through errno.
  if (fault_here("fallocate", false, fd)) return injected_error();
  return ::posix_fallocate(fd, offset, length);
}

int flock(int fd, int operation) {
  // An unlock is neither counted nor failed, so a planned n does not shift with the number of
  // unlocks.
  if (operation != LOCK_UN && fault_here("flock", false, fd)) return failed();
  return ::flock(fd, operation);
}

int rename(const std::string& from, const std::string& to) {
  // The armed test comes first: the joined names are built only when they may be reported.
  if (armed.load(std::memory_order_relaxed) &&
      counted_fault("rename", false, from + " -> " + to, -1)) {
    return failed();
  }
  return ::rename(from.c_str(), to.c_str());
}

int unlink(const std::string& path) {
  if (fault_here("unlink", false, path)) return failed();
  return ::unlink(path.c_str());
}

int stat(const std::string& path, struct stat* st) {
  if (fault_here("stat", false, path)) return failed();
  return ::stat(path.c_str(), st);
}

int fstat(int fd, struct stat* st) {
  if (fault_here("fstat", false, fd)) return failed();
  return ::fstat(fd, st);
}

int setxattr(const std::string& path, const std::string& name, const std::string& value) {
  if (fault_here("setxattr", false, path)) return failed();
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
}

ssize_t fgetxattr(int fd, const std::string& name, void* buf, size_t size) {
  if (fault_here("fgetxattr", false, fd)) return failed();
  return ::fgetxattr(fd, name.c_str(), buf, size);
}

void* mmap(size_t length, int prot, int fd) {
  if (fault_here("mmap", false, fd)) {
    // Only the errno is wanted here: mmap reports failure by MAP_FAILED.
    failed();
    return MAP_FAILED;
  }
  return ::mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
}

int msync(void* addr, size_t length, int flags) {
  // No descriptor is at hand, so -1 selects the empty path for the report.
  if (fault_here("msync", false, -1)) return failed();
  return ::msync(addr, length, flags);
}

void close(int fd) {
  ::close(fd);
}

void munmap(void* addr, size_t length) {
  ::munmap(addr, length);
}

void write_back_and_drop(int fd, void* addr, size_t length) {
  ::msync(addr, length, MS_ASYNC);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::madvise(addr, length, MADV_DONTNEED);
}

std::string error_text(const std::string& what, const std::string& path, int err) {
  return what + ": " + path + ": " + std::strerror(err);
}

std::string transfer_error_text(const std::string& what, const std::string& path, ssize_t got,
                                size_t wanted) {
  // errno is read here, so this must be called before anything else that could change it.
  if (got < 0) return error_text(what, path, errno);
  return what + ": " + path + ": short count (" + std::to_string(got) + " of " +
         std::to_string(wanted) + " bytes)";
}

FileError file_error(const std::string& what, const std::string& path, int err) {
  return FileError(error_text(what, path, err), path, err);
}

FileError transfer_error(const std::string& what, const std::string& path, ssize_t got,
                         size_t wanted) {
  // A short transfer sets no errno, so EIO is used and a stale number is not picked up.
  const int err = got < 0 ? errno : EIO;
  return FileError(transfer_error_text(what, path, got, wanted), path, err);
}

void arm_fault(uint64_t n, FaultKind kind) {
  // Switched off first, so that calls starting now skip the injector while the plan changes; the
  // release store at the end publishes n and kind together.
  armed.store(false);
  {
    const std::lock_guard<std::mutex> hold(report_mutex);
    report = FaultReport{};
  }
  counted.store(0);
  fail_at.store(n, std::memory_order_relaxed);
  fail_kind.store(kind, std::memory_order_relaxed);
  armed.store(true, std::memory_order_release);
}

FaultReport disarm_fault() {
  armed.store(false);
  const std::lock_guard<std::mutex> hold(report_mutex);
  FaultReport result = std::exchange(report, FaultReport{});
  // The counter lives outside the report, so its total is copied in only now, and exchange resets
  // it.
  result.calls = counted.exchange(0);
  return result;
}

}  // namespace ghnsw::fs
