// Vectors files: export of the alive rows of an index, and byte-for-byte append.
#include "index/vector_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fs/fs_sync.h"
#include "index/index.h"
#include "fs/unique_fd.h"

namespace ghnsw {
namespace {

// A shared read-write mapping of a file being written, unmapped when the writer is done or fails.
class WritableMapping {
 public:
  WritableMapping(void* data, uint64_t size) : data_(data), size_(size) {}
  ~WritableMapping() { ::munmap(data_, size_); }
  WritableMapping(const WritableMapping&) = delete;
  WritableMapping& operator=(const WritableMapping&) = delete;

  uint8_t* bytes() const { return static_cast<uint8_t*>(data_); }
  void sync() const { ::msync(data_, size_, MS_SYNC); }

 private:
  void* data_;
  uint64_t size_;
};

}  // namespace

void Index::export_alive_vectors_to_file(const std::string& path,
                                         std::vector<std::string>& out_ids,
                                         const std::unordered_set<std::string>* skip) const {
  if (dim_ == 0) throw std::runtime_error("export_alive_vectors_to_file: dim=0");
  if (skip != nullptr && skip->empty()) skip = nullptr;
  const auto written = [&](uint64_t i) {
    return !is_deleted(i) && (skip == nullptr || skip->count(external_ids_.at(i)) == 0);
  };
  uint64_t alive_rows = 0;
  for (uint64_t i = 0; i < n_; ++i) alive_rows += written(i) ? 1 : 0;

  {
    const UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid()) throw std::runtime_error("export: open failed");
    const uint64_t row_bytes = 4 * dim_;
    const uint64_t size = alive_rows * row_bytes;
    if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
      throw std::runtime_error("export: ftruncate failed");
    }
    if (size == 0) return;  // nothing alive: an empty file, out_ids untouched, nothing synced
    // The rows are stored through a mapping: reserve the blocks now, or a full disk would kill
    // the process with SIGBUS at the first store the file system cannot back.
    if (const int err = ::posix_fallocate(file.get(), 0, static_cast<off_t>(size)); err != 0) {
      throw std::runtime_error(std::string("export: posix_fallocate failed: ") +
                               std::strerror(err));
    }
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (addr == MAP_FAILED) {
      const int err = errno;
      log_mmap_failure(err);
      throw std::runtime_error(std::string("export: mmap failed: ") + std::strerror(err));
    }
    const WritableMapping out(addr, size);

    out_ids.clear();
    out_ids.reserve(alive_rows);
    uint8_t* row = out.bytes();
    for (uint64_t i = 0; i < n_; ++i) {
      if (!written(i)) continue;
      std::memcpy(row, l0_vector(static_cast<uint32_t>(i)), row_bytes);
      row += row_bytes;
      out_ids.push_back(external_ids_.at(i));
    }
    out.sync();
  }
  fsync_parent_dir(path);
}

void append_vectors_to_file(const std::string& dest, const std::string& src) {
  {
    const UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out.valid()) {
      throw std::runtime_error("append_vectors_to_file: failed to open dest: " + dest);
    }
    {
      const UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in.valid()) {
        throw std::runtime_error("append_vectors_to_file: failed to open src: " + src);
      }
      char buf[1024];
      for (;;) {
        const ssize_t got = ::read(in.get(), buf, sizeof(buf));
        if (got == 0) break;
        // A failed read is not the end of the file: going on would publish a truncated copy.
        if (got < 0) throw std::runtime_error("append_vectors_to_file: read failed");
        if (::write(out.get(), buf, static_cast<size_t>(got)) != got) {
          throw std::runtime_error("append_vectors_to_file: write failed");
        }
      }
    }
    ::fsync(out.get());
  }
  fsync_parent_dir(dest);
}

}  // namespace ghnsw
