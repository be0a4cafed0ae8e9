#include "fs/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "fs/unique_fd.h"

namespace ghnsw {

void log_mmap_failure(int err) {
  std::cerr << "mmap failed with errno: " << err << std::endl;
}

void MmapFile::open(const std::string& path) {
  close();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) throw std::runtime_error("mmap: failed to open index file");
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw std::runtime_error("mmap: fstat failed on index file");
  if (st.st_size <= 0) throw std::runtime_error("mmap: index file is empty");
  const auto length = static_cast<uint64_t>(st.st_size);
  void* addr = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.get(), 0);
  if (addr == MAP_FAILED) {
    const int err = errno;
    throw std::runtime_error(std::string("mmap failed: ") + std::strerror(err));
  }
  data = static_cast<const uint8_t*>(addr);
  size = length;
  fd = file.release();
}

void MmapFile::close() {
  if (data != nullptr && size != 0) ::munmap(const_cast<uint8_t*>(data), size);
  data = nullptr;
  size = 0;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void MmapFileRW::mmaprw(const std::string& path, uint64_t length) {
  close();
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    throw std::runtime_error("mmaprw: open failed: " + path + ": " + std::strerror(err));
  }
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    close();
    throw std::runtime_error("mmaprw: ftruncate failed");
  }
  if (length == 0) {
    close();
    throw std::runtime_error("mmaprw: cannot map zero bytes");
  }
  // ftruncate only makes a hole: a store into a page the file system then cannot back (disk
  // full) kills the process with SIGBUS. Reserving every block first turns that into an error.
  if (const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(length)); err != 0) {
    close();
    throw std::runtime_error(std::string("mmaprw: posix_fallocate failed: ") + std::strerror(err));
  }
  void* addr = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    const int err = errno;
    log_mmap_failure(err);
    close();
    throw std::runtime_error(std::string("mmaprw failed: ") + std::strerror(err));
  }
  data = static_cast<uint8_t*>(addr);
  size = length;
}

void MmapFileRW::close() {
  if (data != nullptr && size != 0) {
    ::msync(data, size, MS_ASYNC);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::madvise(data, size, MADV_DONTNEED);
    ::munmap(data, size);
  }
  data = nullptr;
  size = 0;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace ghnsw
