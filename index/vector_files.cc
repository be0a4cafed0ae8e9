// Vectors files: export of the alive rows of an index, and byte-for-byte append.
#include "index/vector_files.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fs/fs_sync.h"
#include "fs/io.h"
#include "fs/mmap_file.h"
#include "fs/unique_fd.h"
#include "index/index.h"

namespace ghnsw {
namespace {

// A shared read-write mapping of a file being written, unmapped when the writer is done or fails.
class WritableMapping {
 public:
  WritableMapping(uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  ~WritableMapping() { fs::munmap(data_, size_); }
  WritableMapping(const WritableMapping&) = delete;
  WritableMapping& operator=(const WritableMapping&) = delete;

  uint8_t* bytes() const { return data_; }
  // False (with errno) when the bytes may not have reached the disk.
  bool sync() const { return fs::msync(data_, size_, MS_SYNC) == 0; }

 private:
  uint8_t* data_;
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
    const UniqueFd file(fs::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid()) throw fs::file_error("export: open failed", path, errno);
    const uint64_t row_bytes = vectors_row_bytes(dim_);
    const uint64_t size = alive_rows * row_bytes;
    if (fs::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
      throw fs::file_error("export: ftruncate failed", path, errno);
    }
    if (size == 0) return;  // nothing alive: an empty file, out_ids untouched, nothing synced
    const WritableMapping out(
        map_for_writing(file.get(), size, path, "export", "export: mmap failed"), size);

    out_ids.clear();
    out_ids.reserve(alive_rows);
    uint8_t* row = out.bytes();
    for (uint64_t i = 0; i < n_; ++i) {
      if (!written(i)) continue;
      decode_row(i, reinterpret_cast<float*>(row));
      row += row_bytes;
      out_ids.push_back(external_ids_.at(i));
    }
    if (!out.sync()) throw fs::file_error("export: msync failed", path, errno);
  }
  fsync_parent_dir(path);
}

void append_vectors_to_file(const std::string& dest, const std::string& src) {
  {
    const UniqueFd out(fs::open(dest, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out.valid()) {
      throw fs::file_error("append_vectors_to_file: failed to open dest", dest, errno);
    }
    {
      const UniqueFd in(fs::open(src, O_RDONLY | O_CLOEXEC));
      if (!in.valid()) {
        throw fs::file_error("append_vectors_to_file: failed to open src", src, errno);
      }
      char buf[1024];
      for (;;) {
        const ssize_t got = fs::read(in.get(), buf, sizeof(buf));
        if (got == 0) break;
        // A failed read is not the end of the file: going on would publish a truncated copy.
        if (got < 0) {
          throw fs::file_error("append_vectors_to_file: read failed", src, errno);
        }
        if (const ssize_t put = fs::write(out.get(), buf, static_cast<size_t>(got)); put != got) {
          throw fs::transfer_error("append_vectors_to_file: write failed",
                                                           dest, put, static_cast<size_t>(got));
        }
      }
    }
    if (fs::fsync(out.get()) != 0) {
      throw fs::file_error("append_vectors_to_file: fsync failed", dest, errno);
    }
  }
  fsync_parent_dir(dest);
}

}  // namespace ghnsw
