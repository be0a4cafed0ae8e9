// VectorIngestWriter: the file of one pending ingest, and the external ids of its rows.
//
// The file holds the rows alone (a vectors file: float32 rows of `dim` values, no header), so a
// build reads it as it is; the ids stay in memory. Each append writes straight from the caller's
// buffer. The writer owns its descriptor and its file: the destructor closes the descriptor,
// discard() also removes the file. Part of one VectorEngine, used by one call at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/unique_fd.h"

namespace ghnsw_mgr {

class VectorIngestWriter {
 public:
  VectorIngestWriter() = default;
  VectorIngestWriter(const VectorIngestWriter&) = delete;
  VectorIngestWriter& operator=(const VectorIngestWriter&) = delete;

  // Starts a new, empty file at `path` for rows of `dim` floats. A file still open is closed and
  // left on disk. When the open fails the writer keeps `path` with no file open (is_open() false)
  // and throws the "VectorIngestWriter: Failed to open file ..." message.
  void open(std::string path, uint64_t dim);
  // Appends one row of dim floats in one write. On a failed or short write the file is cut back
  // to count() whole rows, so later rows stay aligned, and "ingest: write failed: <path>: <cause>"
  // is thrown (the cause a system error text or the byte counts).
  void append(const std::string& external_id, const float* row);
  // Appends row_ids.size() rows held back to back at `rows`, in one write (repeated only for what
  // a short write left). A write that fails is cut back and reported as append() does.
  void append_rows(const std::vector<std::string>& row_ids, const float* rows);
  // Makes the rows and the file's name durable and closes the file, which stays for a build to
  // read. Throws "finalize: fsync failed: <path>: <cause>" (or the directory sync's error).
  void seal();
  // Closes and removes the file (errors ignored) and forgets its path and rows.
  void discard() noexcept;

  bool is_open() const { return fd_.valid(); }
  const std::string& path() const { return path_; }  // empty when there is no file
  uint64_t count() const { return ids_.size(); }     // rows written
  const std::vector<std::string>& ids() const { return ids_; }  // one per row, in row order

 private:
  // Throws "ingest: writer not initialized" without an open file.
  void require_open() const;
  // Cuts the file back to count() whole rows and throws the error of a write that moved `wrote`
  // of `wanted` bytes.
  [[noreturn]] void fail_write(ssize_t wrote, uint64_t wanted);

  std::string path_;
  uint64_t dim_ = 0;
  ghnsw::UniqueFd fd_;
  std::vector<std::string> ids_;
};

}  // namespace ghnsw_mgr
