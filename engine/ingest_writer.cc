/*
 * Writes rows to a headerless file while their ids collect in memory, an id being added only once
 * its row's bytes are all written. So count() marks the last good row boundary, which fail_write()
 * cuts back to. open() comes first, then the appends, then seal() to keep the file; discard()
 * removes it, even after seal(), which keeps the path and ids.
 */
#include "engine/ingest_writer.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "fs/fs_sync.h"
#include "fs/io.h"
#include "index/vector_files.h"

namespace ghnsw_mgr {

namespace fs = ghnsw::fs;

namespace {

const char* open_failure_hint(int e) {
  switch (e) {
    case EACCES:
      return "Permission denied. Check file/directory permissions.";
    case ENOENT:
      return "File or directory does not exist. Verify the path is correct.";
    case ENOTDIR:
      return "A component of the path is not a directory.";
    case EISDIR:
      return "The path refers to a directory, not a file.";
    case EMFILE:
      return "Too many files open in this process.";
    case ENFILE:
      return "Too many files open system-wide.";
    case EROFS:
      return "The filesystem is read-only.";
    case ENOSPC:
      return "No space left on device.";
    default:
      return "See errno documentation for details.";
  }
}

}  // namespace

void VectorIngestWriter::open(std::string path, uint64_t dim) {
  fd_.reset();
  path_ = std::move(path);
  dim_ = dim;
  ids_.clear();
  fd_.reset(fs::open(path_, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd_.valid()) {
    const int e = errno;
    throw fs::FileError("VectorIngestWriter: Failed to open file '" + path_ + "'. " +
                            "Error code: " + std::to_string(e) + " (" + std::strerror(e) + "). " +
                            open_failure_hint(e),
                        path_, e);
  }
}

void VectorIngestWriter::append(const std::string& external_id, const float* row) {
  require_open();
  const uint64_t row_bytes = ghnsw::vectors_row_bytes(dim_);
  if (const ssize_t put = fs::write(fd_.get(), row, row_bytes);
      put != static_cast<ssize_t>(row_bytes)) {
    fail_write(put, row_bytes);
  }
  ids_.push_back(external_id);
}

void VectorIngestWriter::append_rows(const std::vector<std::string>& row_ids, const float* rows) {
  require_open();
  const auto* bytes = reinterpret_cast<const char*>(rows);
  const uint64_t total = row_ids.size() * ghnsw::vectors_row_bytes(dim_);
  // A short write resumes at `done`, which may lie inside a row; a result of 0 counts as failure,
  // so the loop cannot spin.
  for (uint64_t done = 0; done < total;) {
    const ssize_t wrote = fs::write(fd_.get(), bytes + done, total - done);
    if (wrote <= 0) {
      if (wrote < 0 && errno == EINTR) continue;
      fail_write(wrote, total - done);
    }
    done += static_cast<uint64_t>(wrote);
  }
  // Ids join only after the whole batch: if a batch of 5 fails in its third row, the two already
  // written are cut off too.
  ids_.insert(ids_.end(), row_ids.begin(), row_ids.end());
}

void VectorIngestWriter::require_open() const {
  if (!fd_.valid()) throw std::runtime_error("ingest: writer not initialized");
  // Rows of no bytes would let the ids count rows the file cannot show.
  if (dim_ == 0) throw std::runtime_error("ingest: dim=0");
}

void VectorIngestWriter::fail_write(ssize_t wrote, uint64_t wanted) {
  // Built before the cut, whose calls may change errno.
  const fs::FileError error = fs::transfer_error("ingest: write failed", path_, wrote, wanted);
  // Part of a row may have been written: cut it off (and move the write position back) so that a
  // later row still starts at a row boundary.
  const auto whole_rows = static_cast<off_t>(count() * ghnsw::vectors_row_bytes(dim_));
  // With dim 4 a row takes 16 bytes: 3 rows and a 10-byte piece make 58, cut to 48. Without the
  // seek the next write would start at 58 and leave a gap.
  if (fs::ftruncate(fd_.get(), whole_rows) == 0) fs::lseek(fd_.get(), whole_rows, SEEK_SET);
  throw error;
}

void VectorIngestWriter::seal() {
  if (fs::fsync(fd_.get()) != 0) {
    throw fs::file_error("finalize: fsync failed", path_, errno);
  }
  // Reached only after a good fsync; when that fails the file stays open.
  fd_.reset();
  ghnsw::fsync_parent_dir(path_);
}

void VectorIngestWriter::discard() noexcept {
  fd_.reset();
  if (!path_.empty()) fs::unlink(path_);
  path_.clear();
  ids_.clear();
}

}  // namespace ghnsw_mgr
