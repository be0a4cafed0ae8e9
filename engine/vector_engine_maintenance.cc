// VectorEngine: needs_rebuild, optimize_graph, rebuild_compact, build_from_file.
#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/file_lock.h"
#include "engine/file_replace.h"
#include "engine/segment_build.h"
#include "engine/vector_engine.h"
#include "fs/io.h"
#include "index/vector_files.h"

namespace ghnsw_mgr {

// True when deleted rows, or the delta's alive rows, reach delta_ratio of all alive rows. Every
// number is taken from one snapshot and its flags as they stand now: an alive total counted at an
// earlier load, set against the deletions since, would answer for no state the collection had.
bool VectorEngine::needs_rebuild() {
  if (published()->empty()) return false;  // an engine that loaded no segment looks at no file
  const std::shared_ptr<const Snapshot> s = current_snapshot();
  require_index(*s);
  const Counts rows = counts_of(*s);
  const auto alive = static_cast<double>(rows.main.alive + rows.delta.alive);
  if (alive == 0) return false;
  const auto deleted = static_cast<double>(rows.main.deleted + rows.delta.deleted);
  const double ratio = delta_ratio_;
  return deleted / alive >= ratio || static_cast<double>(rows.delta.alive) / alive >= ratio;
}

void VectorEngine::optimize_graph() {
  const FileLock lock(lock_path_);
  const HeldSnapshot loaded(reload());
  if (loaded->empty()) return;
  if (ingest_mode_ != IngestMode::kNone) {
    throw std::runtime_error("optimize_graph: cannot optimize while ingest is pending");
  }
  if (needs_rebuild()) rebuild_full(*loaded, params_, false, {});
}

namespace {

// Every build of an engine spills beside its collection under kSpillBase; the public signatures
// carry the base only because callers always passed it.
void require_engine_spill_base(const char* operation, const std::string& spill_base) {
  if (spill_base != kSpillBase) {
    throw std::invalid_argument(std::string(operation) + ": spill base must be \"" + kSpillBase +
                                "\", not \"" + spill_base + "\"");
  }
}

}  // namespace

void VectorEngine::rebuild_compact(ghnsw::Params params, const std::string& spill_base) {
  require_engine_spill_base("rebuild_compact", spill_base);
  const FileLock lock(lock_path_);
  const HeldSnapshot loaded(reload());
  require_index(*loaded);
  if (params.M == 0) params = params_;
  rebuild_main(*loaded, params, {".compact.vec.tmp", ".alive.tmp"}, false, {});
}

namespace {

// A vectors file longer than its ids' rows holds rows of another width (or stray bytes): cut into
// rows of `dim` it would give wrong vectors under the ids, so it is refused. A short, missing or
// unreadable file, and an empty id list, are left to the build, which reports them.
void require_no_extra_bytes(const std::string& path, uint64_t rows, uint64_t dim) {
  struct stat st {};
  if (rows == 0 || dim > UINT64_MAX / ghnsw::kVectorValueBytes / rows ||
      ghnsw::fs::stat(path, &st) != 0) {
    return;
  }
  const uint64_t expected = rows * ghnsw::vectors_row_bytes(dim);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size <= expected) return;
  throw std::runtime_error("build_from_file: vectors file " + path + " holds " +
                           std::to_string(size) + " bytes, expected " + std::to_string(rows) +
                           " rows x dim " + std::to_string(dim) + " x 4 = " +
                           std::to_string(expected));
}

}  // namespace

void VectorEngine::build_from_file(const std::string& vectors_path,
                                   const std::vector<std::string>& ids, ghnsw::Params params,
                                   const std::string& spill_base) {
  require_engine_spill_base("build_from_file", spill_base);
  const FileLock lock(lock_path_);
  require_no_extra_bytes(vectors_path, ids.size(), dim_);
  // What a killed writer left is finished first: a half-done destroy finished by the reload at
  // the end would remove the new main.
  finish_interrupted_install();
  if (params.M == 0) params = params_;
  ScratchFiles scratch;
  const std::string new_main = scratch.add(temp_name(delta_path_, ".new"));
  build_segment_file(vectors_path, ids, dim_, params, new_main, build_options_);
  install_main(new_main, scratch);
  ghnsw::fs::unlink(vectors_path);  // the caller's rows now live in the main segment
}

}  // namespace ghnsw_mgr
