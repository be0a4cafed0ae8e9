// The one seam between the library and the operating system's file calls.
//
// Every call that the graph core and the engine make to the file system goes through the wrappers
// below. Each keeps the result convention of the POSIX call it wraps (-1 with errno set;
// fallocate, like posix_fallocate, returns the error number instead), so a call site reads as the
// plain system call would.
//
// Fault injection: arm_fault(n, kind) makes the n-th injectable call from then on fail, once, in
// this process: with ENOSPC or EIO (the call is not made), or, for kShortCount, the n-th
// read/write/pread/pwrite moves only half of its bytes (the others are not counted then).
// Every wrapper except close, munmap and write_back_and_drop is injectable, and so is every flock
// but an unlock (closing the descriptor releases the lock too). Disarmed, a wrapper costs
// one relaxed atomic load beyond its system call. The injector is process-wide and may be armed
// from any thread; tests arm it around one operation at a time.
//
// error_text() builds the message of every error the layer and its callers raise about a file:
// "<what>: <path>: <strerror(err)>"; transfer_error_text() that of a failed or short transfer.
// Those errors are FileErrors: runtime_errors that also carry the error number and the path, so
// that a caller (the Python package) can tell a missing file from a full disk without parsing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ghnsw::fs {

int open(const std::string& path, int flags, mode_t mode = 0);
ssize_t read(int fd, void* buf, size_t count);
ssize_t pread(int fd, void* buf, size_t count, off_t offset);
ssize_t write(int fd, const void* buf, size_t count);
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
off_t lseek(int fd, off_t offset, int whence);
int fsync(int fd);
int fdatasync(int fd);
int ftruncate(int fd, off_t length);
int fallocate(int fd, off_t offset, off_t length);  // posix_fallocate: 0 or the error number
int flock(int fd, int operation);
int rename(const std::string& from, const std::string& to);
int unlink(const std::string& path);
int stat(const std::string& path, struct stat* st);
int fstat(int fd, struct stat* st);
// A shared mapping of `length` bytes of `fd` from offset 0; MAP_FAILED with errno on failure.
void* mmap(size_t length, int prot, int fd);
int msync(void* addr, size_t length, int flags);
// Extended attributes (setxattr on a path, fgetxattr on a descriptor), with the results of the
// system calls.
int setxattr(const std::string& path, const std::string& name, const std::string& value);
ssize_t fgetxattr(int fd, const std::string& name, void* buf, size_t size);

// Not injectable: their results are never acted on.
void close(int fd);
void munmap(void* addr, size_t length);
// Schedules write-back of a shared mapping of `fd` (msync MS_ASYNC) and asks the kernel to drop
// its pages from the cache (fadvise and madvise DONTNEED).
void write_back_and_drop(int fd, void* addr, size_t length);

std::string error_text(const std::string& what, const std::string& path, int err);
// The message of a read or write that moved `got` of `wanted` bytes: error_text() with errno when
// it failed (got < 0), else "<what>: <path>: short count (<got> of <wanted> bytes)".
std::string transfer_error_text(const std::string& what, const std::string& path, ssize_t got,
                                size_t wanted);

// An error about one file: what() is the message, with the error number (errno's value; EIO for
// a transfer cut short without one) and the path it concerns.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, std::string path, int error_number)
      : std::runtime_error(message), path_(std::move(path)), error_number_(error_number) {}
  const std::string& path() const noexcept { return path_; }
  int error_number() const noexcept { return error_number_; }

 private:
  std::string path_;
  int error_number_;
};

// FileError(error_text(what, path, err), path, err).
FileError file_error(const std::string& what, const std::string& path, int err);
// The error of a transfer that moved `got` of `wanted` bytes (see transfer_error_text).
FileError transfer_error(const std::string& what, const std::string& path, ssize_t got,
                         size_t wanted);

enum class FaultKind { kNoSpace, kIoError, kShortCount };

// What the injector saw since it was armed: the injectable calls counted, and whether the armed
// call came (its name and the path it concerned: for a descriptor the path it is open on, for a
// rename "<from> -> <to>"). A counting run (n = 0) also lists every call it counted, in order.
struct FaultReport {
  uint64_t calls = 0;
  bool fired = false;
  std::string call;
  std::string path;
  std::vector<std::pair<std::string, std::string>> trace;  // (call, path)
};

// Counts injectable calls from zero and fails the n-th (n = 0: counts and lists them only).
void arm_fault(uint64_t n, FaultKind kind);
// Stops counting and returns the report (and clears it).
FaultReport disarm_fault();

}  // namespace ghnsw::fs
