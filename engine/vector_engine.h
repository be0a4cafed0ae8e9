// VectorEngine: one collection of vectors with string external ids, kept as a family of sibling
// files that share the base path index_path:
//   <index_path>.main    the main segment: a complete index file, large and rarely rebuilt
//   <index_path>.delta   the delta segment: a complete index file taking inserts between rebuilds
//   <index_path>.lock    the writer lock file (FileLock)
//   <index_path>.ingest.tmp.<pid>.<ns>   the rows of a pending ingest (a vectors file)
// plus short-lived temporary files next to them and spill files of builds in the working
// directory (named quorvanetmp.tmp.<pid>.<ns>.*).
//
// The engine keeps at most one loaded ghnsw::Index per segment, mapped read-only from its file,
// with the segment's alive count and the FileStamp of the file it loaded.
//
// Threads and processes: one engine object serves one call at a time (it has no mutex); threads
// that work concurrently use one engine object each, possibly on the same index_path. Every
// operation that changes files (finalize, build_from_file, rebuild_compact, optimize_graph,
// delete_items, destroy) holds the FileLock for its whole run and reloads the segments first.
// Readers (search, needs_rebuild) take no lock: new segment files appear only by atomic rename
// of a complete file, deleted flags show through every process's shared mapping at once, and a
// reader picks up a replaced file at its next refresh.
//
// Failures throw std::runtime_error (std::invalid_argument for the two constructor checks) with
// the texts written at each throw site. A failed writer operation leaves every segment file as it
// was before its final rename and removes the temporary files it created.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_stamp.h"
#include "engine/scratch_files.h"
#include "engine/segment_rows.h"
#include "index/index.h"

namespace ghnsw_mgr {

// Writer of the pending ingest file: one write() per row, straight from the caller's buffer.
// Owns its descriptor (closed by the destructor). Part of one VectorEngine.
struct VectorIngestWriter {
  std::string path;
  uint64_t dim = 0;
  uint64_t count = 0;  // rows written
  int fd = -1;
  std::vector<std::string> ids;  // external id of each row, in row order

  VectorIngestWriter() = default;
  ~VectorIngestWriter() { close_file(); }
  VectorIngestWriter(const VectorIngestWriter&) = delete;
  VectorIngestWriter& operator=(const VectorIngestWriter&) = delete;

  // Starts a new, empty ingest file at `file_path` (closing any open one, which stays on disk).
  void open(const std::string& file_path, uint64_t row_dim);
  // Appends one row of `dim` floats. On a failed or short write the file is cut back to `count`
  // whole rows, so later rows stay aligned, and "ingest: write failed" is thrown.
  void append(const std::string& external_id, const float* row);
  // Appends ids.size() rows of `dim` floats, held back to back at `rows`, in one write (repeated
  // only for what a short write left). On failure the file is cut back as append() does.
  void append_rows(const std::vector<std::string>& row_ids, const float* rows);
  void close_file();
};

// The k nearest neighbours of each query of a batch (vector_engine_batch.cc).
struct BatchNeighbors {
  uint64_t k = 0;
  std::vector<std::string> ids;   // query i's ids at [i * k, i * k + found[i]), nearest first
  std::vector<float> distances;   // squared L2, in the same places; +inf past found[i]
  std::vector<uint32_t> found;    // per query: min(k, rows that may be returned) or fewer
};

// One segment's row counts and its file size (vector_engine_batch.cc).
struct SegmentCounts {
  uint64_t alive = 0;
  uint64_t deleted = 0;  // flagged, or hidden as replaced by an interrupted upsert
  uint64_t bytes = 0;
};

struct DeleteResult {
  uint64_t count = 0;                  // deleted flags set by the call
  std::vector<std::string> not_found;  // ids neither segment holds, in input order
};

class VectorEngine {
 public:
  // Loads the segment files that exist; creates no file and takes no lock. With a main file,
  // dim is taken from it; without one, dim must be > 0.
  VectorEngine(std::string index_path, uint64_t dim, float delta_ratio,
               const ghnsw::Params& params);
  // Does what close() does: no lock taken, no segment file touched.
  ~VectorEngine();
  VectorEngine(const VectorEngine&) = delete;
  VectorEngine& operator=(const VectorEngine&) = delete;

  // Incremental ingest: init(mode) with "build", "insert" or "upsert", ingest() rows, finalize().
  void init(const std::string& mode);
  // `vec` holds dim() floats (the caller checks the length).
  void ingest(const std::string& external_id, const float* vec);
  // params.M < 1 selects the engine's own parameters.
  void finalize(ghnsw::Params params, bool optimize);

  // External ids of about the k nearest alive rows over both segments, nearest first.
  std::vector<std::string> search(const float* query, int32_t k, int32_t ef);

  DeleteResult delete_items(const std::vector<std::string>& ids);

  bool needs_rebuild();
  void optimize_graph();
  // params.M == 0 selects the engine's own parameters; spill_base names the build's spill files.
  void rebuild_compact(ghnsw::Params params, const std::string& spill_base);
  // Replaces the collection by an index over `vectors_path`; consumes that file on success.
  void build_from_file(const std::string& vectors_path, const std::vector<std::string>& ids,
                       ghnsw::Params params, const std::string& spill_base);

  // Drops the loaded segments and a pending ingest (its file is deleted).
  void close() noexcept;
  // close(), then removes the main, delta and lock files under the writer lock.
  void destroy();

  uint64_t dim() const { return dim_; }
  bool has_index() const { return main_ != nullptr || delta_ != nullptr; }

  // Batch operations (vector_engine_batch.cc). They pick up files other engines changed first.
  // ingest() of every row of `rows` (ids.size() rows of dim() floats), in one write; every row
  // is checked before anything is written.
  void ingest_rows(const std::vector<std::string>& ids, const float* rows);
  // search() for each of `count` queries (dim() floats each, back to back), with the distances,
  // on up to `threads` threads; each query's ids are those search(query, k, ef) returns. k >= 1.
  BatchNeighbors search_rows(const float* queries, uint64_t count, int32_t k, int32_t ef,
                             int32_t threads);
  // The same over the rows whose ids are in `allowed` only: rows outside it are walked through
  // like deleted ones, and a small allowed set is scanned exactly instead (see the .cc file).
  BatchNeighbors search_rows_among(const float* queries, uint64_t count, int32_t k, int32_t ef,
                                   int32_t threads, const std::vector<std::string>& allowed);
  // The alive rows of `ids` (dim() floats each, to `out`, in order); a row alive in both
  // segments is taken from the delta, which is newer. Returns the position in `ids` of the
  // first id without an alive row, or ids.size() when all have one (out is then complete).
  uint64_t rows_of(const std::vector<std::string>& ids, float* out);
  // Whether each id has an alive row.
  std::vector<bool> contains(const std::vector<std::string>& ids);
  struct Counts {
    SegmentCounts main;
    SegmentCounts delta;
  };
  Counts counts();

 private:
  struct LoadedSegments;
  LoadedSegments loaded_segments();

  // Values of ingest_mode_.
  static constexpr int32_t kNoIngest = 0;
  static constexpr int32_t kBuildMode = 1;
  static constexpr int32_t kInsertMode = 2;
  static constexpr int32_t kUpsertMode = 3;

  // One segment's members, addressed together.
  struct SegmentSlot {
    const std::string& path;
    std::unique_ptr<ghnsw::Index>& index;
    uint64_t& alive;
    FileStamp& stamp;
  };
  SegmentSlot main_slot() { return {main_path_, main_, main_alive_, main_stamp_}; }
  SegmentSlot delta_slot() { return {delta_path_, delta_, delta_alive_, delta_stamp_}; }

  // Layout and reload (vector_engine.cc).
  void load_segment(const SegmentSlot& slot);
  void adopt_file(const SegmentSlot& slot, FileStamp stamp);
  static void drop_segment(const SegmentSlot& slot);
  void reload();
  void finish_interrupted_install();
  FileStamp delta_file_stamp(const FileStamp& main_now) const;
  void hide_rows_of_pending_upsert();
  void refresh_if_changed();
  void require_index() const;
  // Throws ingest()'s error for the first component of `vec` that is NaN, infinite or too large.
  void check_row(const float* vec) const;

  // Finalize (vector_engine_finalize.cc).
  void finalize_build(const ghnsw::Params& params);
  void finalize_insert(const ghnsw::Params& params, bool optimize, uint64_t n_new);
  void finalize_upsert(const ghnsw::Params& params, bool optimize, uint64_t n_new);
  bool delta_too_large(uint64_t n_new, uint64_t main_alive, uint64_t delta_alive) const;
  void merge_into_delta(const ghnsw::Params& params, const std::string& spill_base,
                        const IdSet& replaced);
  void rebuild_full(const ghnsw::Params& params, const std::string& spill_base,
                    bool include_pending, const IdSet& replaced);
  struct RebuildFileNames {
    const char* rows;        // vectors file of the whole rebuild
    const char* delta_rows;  // the delta's alive rows before they are appended
  };
  void rebuild_main(const ghnsw::Params& params, const std::string& spill_base,
                    const RebuildFileNames& names, bool include_pending, const IdSet& replaced);
  void install_main(const std::string& new_main, ScratchFiles& scratch);
  void reset_ingest() noexcept;

  std::string index_path_;
  std::string main_path_;
  std::string delta_path_;
  std::string lock_path_;
  std::string stale_delta_marker_;    // install markers, see engine/install_marker.h
  std::string upsert_marker_;
  uint64_t dim_;
  ghnsw::Params params_;
  float delta_ratio_;
  std::unique_ptr<ghnsw::Index> main_;
  std::unique_ptr<ghnsw::Index> delta_;
  uint64_t main_alive_ = 0;
  uint64_t delta_alive_ = 0;
  FileStamp main_stamp_;
  FileStamp delta_stamp_;
  // Main nodes whose rows an upsert replaced with rows of the loaded delta before it could flag
  // them (its marker names that delta); one byte per main node, or empty when there are none.
  std::vector<uint8_t> main_hidden_;
  int32_t ingest_mode_ = 0;
  std::string ingest_path_;
  VectorIngestWriter writer_;
};

}  // namespace ghnsw_mgr
