#include "engine/segment_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "index/unique_fd.h"

namespace ghnsw_mgr {

namespace {

// Moves the kept rows of the vectors file at `path` down over the dropped ones, in place, and
// truncates it; `ids` is compacted the same way.
void drop_rows(const std::string& path, uint64_t dim, const IdSet& excluded,
               std::vector<std::string>& ids) {
  ghnsw::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("export: open failed");
  const uint64_t row_bytes = dim * sizeof(float);
  std::vector<char> row(row_bytes);
  uint64_t kept = 0;
  for (uint64_t i = 0; i < ids.size(); ++i) {
    if (excluded.count(ids[i]) != 0) continue;
    if (kept != i) {
      const auto n = static_cast<ssize_t>(row_bytes);
      if (::pread(fd.get(), row.data(), row_bytes, i * row_bytes) != n) {
        throw std::runtime_error("export: pread row failed");
      }
      if (::pwrite(fd.get(), row.data(), row_bytes, kept * row_bytes) != n) {
        throw std::runtime_error("export: pwrite row failed");
      }
      ids[kept] = std::move(ids[i]);
    }
    ++kept;
  }
  ids.resize(kept);
  if (::ftruncate(fd.get(), static_cast<off_t>(kept * row_bytes)) != 0) {
    throw std::runtime_error("export: ftruncate failed");
  }
  if (::fsync(fd.get()) != 0) throw std::runtime_error("export: fsync failed");
}

}  // namespace

std::vector<std::string> export_segment_rows(const ghnsw::Index& segment, const std::string& path,
                                             const IdSet& excluded) {
  std::vector<std::string> ids;
  segment.export_alive_vectors_to_file(path, ids);
  const bool drops_any = std::any_of(
      ids.begin(), ids.end(), [&](const std::string& id) { return excluded.count(id) != 0; });
  if (drops_any) drop_rows(path, segment.dim(), excluded, ids);
  return ids;
}

}  // namespace ghnsw_mgr
