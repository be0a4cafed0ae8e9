// VectorEngine: one collection of vectors with string external ids, kept as a family of sibling
// files that share the base path index_path:
//   <index_path>.main    the main segment: a complete index file, large and rarely rebuilt
//   <index_path>.delta   the delta segment: a complete index file taking inserts between rebuilds
//   <index_path>.lock    the writer lock file (FileLock)
//   <index_path>.destroying   present while a destroy runs (or after one was killed): the
//                        collection counts as gone, and the next writer finishes the destroy
//   <index_path>.ingest.tmp.<pid>.<ns>   the rows of a pending ingest (a vectors file)
// plus short-lived temporary files next to them, among which the spill files of builds (named
// quorvanetmp.tmp.<pid>.<ns>.* in the collection's directory).
//
// The engine keeps its loaded segments as one immutable Snapshot (engine/snapshot.h): the main
// and delta ghnsw::Index, mapped read-only, with their alive counts and stamps, and the rows a
// pending upsert hides. Every search answers from one snapshot, a state the collection had.
//
// Threads and processes: `search` may be called from any number of threads on one engine object
// at once, also while one other call runs: it copies the current snapshot pointer under a small
// mutex and searches without holding it; a refresh builds a new snapshot and swaps the pointer.
// Every other call serves one call at a time (the caller serialises them). Every operation that
// changes files (finalize, build_from_file, rebuild_compact, optimize_graph, delete_items,
// destroy) holds the FileLock for its whole run and first finishes what a killed writer left.
// Readers (search, needs_rebuild) take no lock: new segment files appear only by atomic rename
// of a complete file, deleted flags show through every process's shared mapping at once, and a
// reader picks up a replaced file at its next search (two stats per search tell).
//
// Failures throw std::runtime_error (std::invalid_argument for the two constructor checks) with
// the texts written at each throw site. A failed writer operation leaves every segment file as it
// was before its final rename and removes the temporary files it created.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/file_stamp.h"
#include "engine/scratch_files.h"
#include "engine/segment_build.h"
#include "engine/segment_rows.h"
#include "engine/snapshot.h"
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
  // whole rows, so later rows stay aligned, and "ingest: write failed: <path>: <cause>" is thrown.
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
  // dim is taken from it; without one, dim must be > 0, and a delta must be of that dim.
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

  // External ids of about the k nearest alive rows over both segments, nearest first. Loads the
  // segments first when their files changed (also when none was loaded). Thread-safe.
  std::vector<std::string> search(const float* query, int32_t k, int32_t ef);

  DeleteResult delete_items(const std::vector<std::string>& ids);

  bool needs_rebuild();
  void optimize_graph();
  // params.M == 0 selects the engine's own parameters; spill_base names the build's spill files
  // (in the collection's directory).
  void rebuild_compact(ghnsw::Params params, const std::string& spill_base);
  // Replaces the collection by an index over `vectors_path`; consumes that file on success.
  void build_from_file(const std::string& vectors_path, const std::vector<std::string>& ids,
                       ghnsw::Params params, const std::string& spill_base);

  // Drops the loaded segments and a pending ingest (its file is deleted). The next search loads
  // the segments again.
  void close() noexcept;
  // close(), then removes the collection's files under the writer lock. A destroy killed half-way
  // leaves the collection gone: its marker file keeps every engine from loading what is left,
  // and the next writer removes the rest.
  void destroy();

  uint64_t dim() const { return dim_; }
  bool has_index() const { return !published()->empty(); }

  // Every build of a segment (finalize, rebuild_compact, optimize_graph, build_from_file) runs on
  // build_jobs() threads (1 by default: the sequential build) and reports to the build control
  // when one is set (null: none); see ghnsw::GraphBuilder::build. The caller keeps the control
  // alive while it is set.
  void set_build_jobs(int n_jobs) {
    if (n_jobs < 1) throw std::invalid_argument("build_jobs must be at least 1");
    build_options_.n_jobs = n_jobs;
  }
  int build_jobs() const { return build_options_.n_jobs; }
  void set_build_control(ghnsw::BuildControl* control) { build_options_.control = control; }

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

  // Layout, snapshots and reload (vector_engine.cc).
  CollectionFiles files() const {
    return {main_path_, delta_path_, stale_delta_marker_, upsert_marker_, destroying_marker_};
  }
  std::shared_ptr<const Snapshot> published() const;
  void publish(std::shared_ptr<const Snapshot> snapshot);
  // The snapshot to answer from: the published one while its files are unchanged (two stats),
  // else a freshly loaded one, published. For search-like calls, from any thread.
  std::shared_ptr<const Snapshot> current_snapshot();
  // Writers, under the lock: finishes what a killed writer left, loads the segments, publishes
  // them and keeps them in locked_.
  void reload();
  void finish_interrupted_install();
  void remove_collection_files();
  void remove_stale_delta();
  // Throws "No index loaded. Build first." for a snapshot without segments.
  static void require_index(const Snapshot& snapshot);
  // Refuses a vector holding NaN, an infinity or a value beyond +-1e16 with
  // "<operation>: vector contains NaN/Inf at index <i>" (vector_engine_ingest.cc).
  static void require_finite(const char* operation, const float* vec, uint64_t dim);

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
  std::string destroying_marker_;
  uint64_t dim_;
  ghnsw::Params params_;
  float delta_ratio_;
  mutable std::mutex snapshot_mutex_;  // guards the pointer snapshot_, held only to copy or swap it
  std::shared_ptr<const Snapshot> snapshot_;
  std::mutex refresh_mutex_;  // one refresh at a time; the others then find it done
  // The snapshot the running writer call loaded under the lock; only writer calls use it.
  std::shared_ptr<const Snapshot> locked_;
  int32_t ingest_mode_ = 0;
  std::string ingest_path_;
  VectorIngestWriter writer_;
  BuildOptions build_options_;
};

}  // namespace ghnsw_mgr
