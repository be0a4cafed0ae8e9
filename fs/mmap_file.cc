/*
 * Maps whole files into memory: MmapFile read-only for an existing file, MmapFileRW for a file it
 * creates or empties and then sizes. In both, data, size and fd are set only once the mapping has
 * succeeded; until then the local UniqueFd owns the descriptor and closes it on a throw. Opening
 * again closes the previous mapping first.
 */
#include "fs/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "fs/io.h"
#include "fs/unique_fd.h"

namespace ghnsw {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw fs::file_error(what, path, err);
}

}  // namespace

void log_mmap_failure(int err) {
  std::cerr << "mmap failed with errno: " << err << std::endl;
}

uint8_t* map_for_writing(int fd, uint64_t length, const std::string& path, const std::string& what,
                         const std::string& mmap_failed) {
  // Blocks are reserved before mapping because a store into a mapped hole on a full disk raises
  // SIGBUS instead of returning an error. The error number is the call's result, so errno is not
  // read.
  if (const int err = fs::fallocate(fd, 0, static_cast<off_t>(length)); err != 0) {
    fail(what + ": posix_fallocate failed", path, err);
  }
  void* addr = fs::mmap(length, PROT_READ | PROT_WRITE, fd);
  if (addr == MAP_FAILED) {
    // Kept before logging, since stream output may change errno.
    const int err = errno;
    log_mmap_failure(err);
    throw fs::FileError(mmap_failed + ": " + std::strerror(err) + ": " + path, path, err);
  }
  return static_cast<uint8_t*>(addr);
}

void MmapFile::advise_random(uint64_t offset, uint64_t length) const {
  if (data == nullptr || offset >= size) return;
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, offset 10000 becomes 8192; the end is still counted from the original
  // offset and stops at the file size.
  const uint64_t start = offset / page * page;  // madvise takes whole pages from an aligned start
  const uint64_t end = std::min(size, offset + length);
  ::madvise(const_cast<uint8_t*>(data) + start, end - start, MADV_RANDOM);
}

void MmapFile::open(const std::string& path) {
  close();
  UniqueFd file(fs::open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) fail("mmap: failed to open index file", path, errno);
  struct stat st {};
  if (fs::fstat(file.get(), &st) != 0) fail("mmap: fstat failed on index file", path, errno);
  if (st.st_size <= 0) throw std::runtime_error("mmap: index file is empty: " + path);
  const auto length = static_cast<uint64_t>(st.st_size);
  void* addr = fs::mmap(length, PROT_READ, file.get());
  if (addr == MAP_FAILED) {
    const int err = errno;
    throw fs::FileError(std::string("mmap failed: ") + std::strerror(err) + ": " + path, path, err);
  }
  data = static_cast<const uint8_t*>(addr);
  size = length;
  fd = file.release();
}

// The fields are reset, so a second close does nothing and open can call it on an empty object.
void MmapFile::close() {
  if (data != nullptr && size != 0) fs::munmap(const_cast<uint8_t*>(data), size);
  data = nullptr;
  size = 0;
  if (fd >= 0) fs::close(fd);
  fd = -1;
}

void MmapFileRW::mmaprw(const std::string& path, uint64_t length) {
  close();
  UniqueFd file(fs::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) fail("mmaprw: open failed", path, errno);
  if (fs::ftruncate(file.get(), static_cast<off_t>(length)) != 0) {
    fail("mmaprw: ftruncate failed", path, errno);
  }
  if (length == 0) throw std::runtime_error("mmaprw: cannot map zero bytes: " + path);
  data = map_for_writing(file.get(), length, path, "mmaprw", "mmaprw failed");
  size = length;
  fd = file.release();
}

void MmapFileRW::close() {
  if (data != nullptr && size != 0) {
    // Must precede munmap, as it works on the mapped addresses. It only starts the write-back, so
    // a return from close() does not mean that the data is on disk.
    fs::write_back_and_drop(fd, data, size);
    fs::munmap(data, size);
  }
  data = nullptr;
  size = 0;
  if (fd >= 0) fs::close(fd);
  fd = -1;
}

}  // namespace ghnsw
