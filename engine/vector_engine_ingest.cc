// VectorEngine: incremental ingest (init, ingest) and the ingest file writer.
#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/file_replace.h"
#include "engine/vector_engine.h"
#include "fs/io.h"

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

// Values beyond this magnitude (and NaN, infinities) are refused in rows and queries.
constexpr double kMaxAbsComponent = 1e16;

}  // namespace

void VectorIngestWriter::open(const std::string& file_path, uint64_t row_dim) {
  close_file();
  path = file_path;
  dim = row_dim;
  count = 0;
  ids.clear();
  fd = fs::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    throw std::runtime_error("VectorIngestWriter: Failed to open file '" + path + "'. " +
                             "Error code: " + std::to_string(e) + " (" + std::strerror(e) + "). " +
                             open_failure_hint(e));
  }
}

void VectorIngestWriter::append(const std::string& external_id, const float* row) {
  if (fd < 0) throw std::runtime_error("ingest: writer not initialized");
  if (dim == 0) throw std::runtime_error("ingest: dim=0");
  const uint64_t row_bytes = dim * sizeof(float);
  if (const ssize_t put = fs::write(fd, row, row_bytes); put != static_cast<ssize_t>(row_bytes)) {
    const std::string message = fs::transfer_error_text("ingest: write failed", path, put, row_bytes);
    // A short write leaves part of a row behind; cut it off (and move the write position back)
    // so that a later row still starts at a row boundary.
    const auto whole_rows = static_cast<off_t>(count * row_bytes);
    if (fs::ftruncate(fd, whole_rows) == 0) fs::lseek(fd, whole_rows, SEEK_SET);
    throw std::runtime_error(message);
  }
  ids.push_back(external_id);
  ++count;
}

void VectorIngestWriter::close_file() {
  if (fd >= 0) fs::close(fd);
  fd = -1;
}

void VectorEngine::init(const std::string& mode) {
  int32_t code = kNoIngest;
  if (mode == "build") {
    code = kBuildMode;
  } else if (mode == "insert") {
    code = kInsertMode;
  } else if (mode == "upsert") {
    code = kUpsertMode;
  } else {
    throw std::runtime_error("init(mode): mode must be 'build'|'insert'|'upsert'");
  }
  ingest_mode_ = code;
  ingest_path_ = temp_name(index_path_, ".ingest.tmp");
  writer_.open(ingest_path_, dim_);
}

void VectorEngine::ingest(const std::string& external_id, const float* vec) {
  if (ingest_mode_ == kNoIngest) throw std::runtime_error("ingest: call init() first");
  if (vec == nullptr) throw std::runtime_error("ingest: vec is null");
  require_finite("ingest", vec, dim_);
  writer_.append(external_id, vec);
}

void VectorEngine::require_finite(const char* operation, const float* vec, uint64_t dim) {
  for (uint64_t i = 0; i < dim; ++i) {
    const double value = vec[i];
    if (std::isnan(value) || value > kMaxAbsComponent || value < -kMaxAbsComponent) {
      throw std::runtime_error(std::string(operation) + ": vector contains NaN/Inf at index " +
                               std::to_string(i));
    }
  }
}

}  // namespace ghnsw_mgr
