// Owning wrappers around whole-file POSIX mappings.
//
// MmapFile maps an existing file read-only and shared: bytes that any process later pwrite()s into
// the file show through the mapping at once (deleted flags rely on this). MmapFileRW creates or
// truncates a file to an exact size and maps it read-write and shared (spill files, saved index
// files). Each object owns its mapping and descriptor alone; it is neither copied nor moved, and
// its destructor closes it. open()/mmaprw() on an open object close it first; any failure leaves
// the object closed and throws std::runtime_error, whose message names the path and, when a call
// failed, its strerror. One thread uses an object at a time.
#pragma once

#include <cstdint>
#include <string>

namespace ghnsw {

class MmapFile {
 public:
  MmapFile() = default;
  ~MmapFile() { close(); }
  MmapFile(const MmapFile&) = delete;
  MmapFile& operator=(const MmapFile&) = delete;

  void open(const std::string& path);
  void close();
  // Tells the kernel that the pages of bytes [offset, offset + length) will be read at random
  // places (no read-ahead around a fault). Advice only: failures are ignored.
  void advise_random(uint64_t offset, uint64_t length) const;

  const uint8_t* data = nullptr;
  uint64_t size = 0;
  int fd = -1;
};

class MmapFileRW {
 public:
  MmapFileRW() = default;
  ~MmapFileRW() { close(); }
  MmapFileRW(const MmapFileRW&) = delete;
  MmapFileRW& operator=(const MmapFileRW&) = delete;

  // Creates or truncates `path` to exactly `size` zero bytes (mode 0644) and maps it.
  void mmaprw(const std::string& path, uint64_t size);
  // Schedules write-back (MS_ASYNC), drops the pages from the cache and unmaps. Callers that need
  // durability msync(MS_SYNC) first.
  void close();

  uint8_t* data = nullptr;
  uint64_t size = 0;
  int fd = -1;
};

// The step every file written through a mapping takes once it has its size: reserves the first
// `length` (> 0) bytes of `fd`, open on `path`, and maps them shared read-write. A store into a
// page the file system cannot back (disk full) would kill the process with SIGBUS; reserving the
// blocks first turns that into an error. Throws std::runtime_error "<what>: posix_fallocate
// failed: <path>: <strerror>", or, after log_mmap_failure(), "<mmap_failed>: <strerror>: <path>".
// The caller closes `fd` either way.
uint8_t* map_for_writing(int fd, uint64_t length, const std::string& path, const std::string& what,
                         const std::string& mmap_failed);

// Writes "mmap failed with errno: <err>" and a flushed end-of-line to standard error: the one
// diagnostic line the library prints before it throws for a failed read-write mapping.
void log_mmap_failure(int err);

}  // namespace ghnsw
