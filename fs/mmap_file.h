// Owning wrappers around whole-file POSIX mappings.
//
// MmapFile maps an existing file read-only and shared: bytes that any process later pwrite()s into
// the file show through the mapping at once (deleted flags rely on this). MmapFileRW creates or
// truncates a file to an exact size and maps it read-write and shared (spill files, saved index
// files). Each object owns its mapping and descriptor alone; it is neither copied nor moved, and
// its destructor closes it. open()/mmaprw() on an open object close it first; any failure leaves
// the object closed and throws std::runtime_error. One thread uses an object at a time.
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

// Writes "mmap failed with errno: <err>" and a flushed end-of-line to standard error: the one
// diagnostic line the library prints before it throws for a failed read-write mapping.
void log_mmap_failure(int err);

}  // namespace ghnsw
