// VectorEngine: one collection of vectors with string external ids, kept as a family of sibling
// files that share the base path index_path (P below). This comment is the one account of those
// files, their invariants and which call moves the collection between which states; the code
// that does each step points here by invariant number.
//
// Files
//   P.main         M  the main segment: a complete index file, large and rarely rebuilt
//   P.delta        D  the delta segment: a complete index file taking inserts between rebuilds
//   P.delta.stale  S  install marker: names the main that replaced the delta's rows
//   P.upsert.pending  U  install marker: names the delta holding upserted rows, lists their ids
//   P.delta.held   H  install marker: names the main a compaction installed beside the delta,
//                     lists the delta's ids whose rows that main already holds
//   P.destroying   X  destroy marker: present while a destroy runs, or after one was killed
//   P.lock         L  the writer lock file (FileLock); created by the first writer, removed by
//                     destroy
//   P.compact.lock K  the compaction lock (FileLock): one compact() at a time; present while one
//                     runs (it removes it before it lets it go) or after one was killed
//   P.ingest.tmp.<pid>.<ns>   I  the rows of one engine object's pending ingest (a vectors file)
//   temporaries    T  new segments (P.main.new, P.main.new.<pid>.<ns>, P.delta.new.<pid>.<ns>),
//                     rows of rebuilds (P.*.tmp.<pid>.<ns>), markers being written, and the
//                     spill files of builds (index/spill_files.h) under the prefix
//                     <directory of P>/quorvanetmp.tmp.<pid>.<ns>
//
// Invariants
//   1. M and D, when present, are complete index files of the engine's dimension, with external
//      ids and deleted flags (a file without either is refused at load). A segment file appears
//      only by atomic_rename of a complete, synced file; in place only its deleted flags change
//      (ghnsw::DeletedFlagWrite). A file rewritten in place all the same is loaded afresh once its
//      size or header differs from the one mapped.
//   2. Every call that changes files (finalize, build_from_file, rebuild_compact, optimize_graph,
//      delete_items, destroy) holds L for its whole run, and first finishes what a killed writer
//      left (reload(): invariants 4 to 6 and 10). compact() holds L for its two short steps
//      (invariant 11). So one writer at a time changes M, D, S, U, H and X, and no marker of an
//      earlier writer names a file a later writer installs or flags.
//   3. A marker names a file by its whole FileStamp (device, inode, size, time), is complete and
//      synced before it appears at its name, and appears before the file it names is renamed into
//      place; it is removed only once the second step it records is durable. A marker naming a
//      file that is not in place means nothing, and the next writer removes it.
//   4. S naming the M in place: D's rows are in M. Readers do not load D; the next writer unlinks
//      D, syncs the directory, then unlinks S (remove_stale_delta).
//   5. U naming the D in place: the main rows of U's ids count as deleted (D holds their newer
//      rows). The next writer flags them in M, then unlinks U.
//   6. X present: the collection is gone, whatever M and D remain; readers load nothing. The next
//      writer unlinks M, D, S, U and H, syncs the directory, then unlinks X
//      (remove_collection_files).
//   7. Readers take no lock. A reader loads M, D, S, U, H and X together and checks afterwards that
//      they stayed in place (load_snapshot); between loads it watches M and D alone (two stats
//      per search). That suffices because no marker change alone changes how the files read: a
//      marker appears naming a file not yet in place, and the rename that puts the file there
//      changes M or D; S goes only after the D it hides is unlinked, U only after its ids are
//      flagged in M, H only after its ids are flagged in D, X only after M and D are gone.
//   8. An id has at most one alive row per segment. Its row in D is newer than its row in M, and
//      the pending ingest's is newer than both; a rebuild keeps the newest row of each id.
//   9. I belongs to one engine object; nothing else reads it. No reader ever loads a T. Each call
//      removes its own T when it ends, also when it fails; a killed writer leaves its T and I on
//      disk, where they stay unread.
//  10. H naming the M in place: the delta rows of H's ids count as deleted (M holds the same rows).
//      The next writer flags them in D, then unlinks H.
//  11. compact() builds its T from a snapshot taken under L, without L, and installs it under L
//      only when M is still the main of that snapshot; the rows that changed meanwhile are then
//      carried over at their cost (engine/carry_over.h), so the state after the install reads
//      as the state before it. Otherwise T is removed and nothing changes.
//
// States, as every reader reads them (a state with a marker reads as the state after it):
//   none         no M, no D (or X present)
//   main         M alone, or M + D + S naming M
//   main+delta   M + D, or M + D + U naming D (U's ids hidden in M), or M + D + H naming M (H's
//                ids hidden in D)
//   delta        D alone: only after M was removed from outside
//
// Transitions (the order of the file steps is the order that keeps 1 to 9 at every instant):
//   call                            from            to            file steps
//   init, ingest, ingest_rows       any             same          create I (an earlier I stays
//                                                                 on disk), append to I
//   close, destructor               any             same          unlink I
//   finalize "build"                any             main          T -> M (with S, below); -I
//   finalize "insert"               main(+delta)    main+delta    T from D's rows and I -> D; -I
//     past delta_ratio, optimize    main(+delta)    main          T from M, D and I -> M
//   finalize "upsert"               main(+delta)    main+delta    T -> write U -> rename onto D
//                                                                 -> flag U's ids in M -> -U; -I
//     all or exactly half of the
//     main's alive rows replaced,
//     or past delta_ratio, optimize main(+delta)    main          T from M, D and I -> M
//   optimize_graph (rebuild due)    main(+delta)    main          T from M and D -> M
//   rebuild_compact                 main(+delta)    main          T from M and D -> M
//   compact (under K)               main(+delta)    main          under L: snapshot; without L:
//                                                                 T from its rows; under L:
//                                                                 abandon unless M is unchanged;
//                                                                 flag in T what changed since;
//     every delta row held by T                     main          T -> M (install_main, with S)
//     else                                          main+delta    write H -> rename T onto M ->
//                                                                 flag H's ids in D -> -H
//   build_from_file                 any             main          T from the caller's file -> M;
//                                                                 the caller's file is unlinked
//   delete_items                    main(+delta)    same          flags in M and D, all or none
//     M without alive rows          main+delta      main          rename D onto M
//   destroy                         any             none          write X -> unlink M, D, S, U
//                                                                 -> sync -> unlink X, then L
//   reload (every writer, first)    with a marker   its reading   finish 4, 5, 6 or 10
// "T -> M" is install_main: with a D present, write S naming T; rename T onto M and sync the
// directory; with a D, then unlink D, sync, unlink S. A step that fails after the rename throws
// with its marker in place (3), and the next writer finishes it.
//
// Builds that add rows: a rebuild of a segment's rows followed by others (a delta with new rows;
// a main with the delta's and new rows) continues that segment's graph when it was built with the
// same M, ef_construction and seed (its file's build record says so, whichever engine or process
// built it; continuable()), and the main still holds every row alive, the delta at least half of
// its rows and no id of the new rows (growable()); the delta's flagged rows stay in the new file,
// flagged. Its rows are then read from its mapping, not exported, and only the rows after them
// are linked, on one job. From a graph built on one job, the file is the one a one-job build of
// every row it holds gives (flags aside); from one built on several jobs, it is that graph with
// the new rows linked in order (engine/build_record.h).
//
// The engine keeps its loaded segments as one immutable Snapshot (engine/snapshot.h): the main
// and delta ghnsw::Index, mapped read-only, with their alive counts and stamps, and the rows U
// hides. Every search answers from one snapshot, a state the collection had; writers decide on
// the snapshot their reload() returned under the lock.
//
// Threads: the reading calls (search, search_rows, search_rows_among, rows_of, contains, counts,
// needs_rebuild) may be called from any number of threads on one engine object at once, also
// while one other call runs: each copies the current snapshot pointer under a small mutex and
// reads without holding it; a refresh builds a new snapshot and swaps the pointer. Every other
// call serves one call at a time (the caller serialises them). Deleted flags show through every
// process's shared mapping at once.
//
// Failures throw std::runtime_error (std::invalid_argument for the constructor's two checks and
// a foreign spill base) with the texts written at each throw site. A writer call that fails
// before its final rename leaves every segment file as it was; after it, the state the rename
// made, with the marker that finishes it. A delete_items that fails has cleared the flags it set,
// also after its promotion's rename: every row it was given is alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/allowed_ids.h"
#include "engine/carry_over.h"
#include "engine/file_stamp.h"
#include "engine/ingest_writer.h"
#include "engine/scratch_files.h"
#include "engine/segment_build.h"
#include "engine/segment_rows.h"
#include "engine/snapshot.h"
#include "index/index.h"

namespace ghnsw_mgr {

// The k nearest neighbours of each query of a batch (vector_engine_batch.cc).
struct BatchNeighbors {
  uint64_t k = 0;
  std::vector<std::string> ids;   // query i's ids at [i * k, i * k + found[i]), nearest first
  std::vector<float> distances;   // the metric's, in the same places; +inf past found[i]
  std::vector<uint32_t> found;    // per query: min(k, rows that may be returned)
};

// One segment's row counts and its file size (vector_engine_batch.cc).
struct SegmentCounts {
  uint64_t alive = 0;
  uint64_t deleted = 0;  // flagged, or hidden as replaced by an interrupted upsert
  uint64_t bytes = 0;
  uint64_t rerank_bytes = 0;  // of `bytes`, the float32 rows only a re-ranking reads
};

// The alive rows of one snapshot, main then delta, each in row order (vector_engine_export.cc).
struct AliveRows {
  std::vector<std::string> ids;
  std::vector<float> rows;  // dim() floats per id, back to back; empty unless asked for
};

// Values beyond this magnitude (and NaN, infinities) are refused in rows and queries: their
// squared distances would overflow float32.
inline constexpr double kMaxAbsComponent = 1e16;

// Whether every one of `count` values lies within +-kMaxAbsComponent rounded to float32, as the
// package compares float32 arrays with it (NaN does not).
inline bool all_bounded(const float* values, uint64_t count) {
  constexpr auto bound = static_cast<float>(kMaxAbsComponent);
  for (uint64_t i = 0; i < count; ++i) {
    if (!(values[i] <= bound && values[i] >= -bound)) return false;
  }
  return true;
}

struct DeleteResult {
  uint64_t count = 0;                  // deleted flags set by the call
  std::vector<std::string> not_found;  // ids neither segment holds, in input order
};

class VectorEngine {
 public:
  // Loads the segment files that exist; creates no file and takes no lock. With a main file,
  // dim is taken from it; without one, dim must be > 0, and a delta must be of that dim. Every
  // segment built stores its rows in rows.form and weighs them by rows.metric; every segment
  // loaded must weigh by that metric (its rows may be of another form: each segment records its
  // own), else it is refused with the metric mismatch error of engine/snapshot.h.
  VectorEngine(std::string index_path, uint64_t dim, float delta_ratio,
               const ghnsw::Params& params, ghnsw::RowKind rows = {});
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

  // External ids of about the k nearest alive rows over both segments, nearest first: min(k,
  // alive rows) of them (one for k = 0), however many rows are deleted (engine/nearest_rows.h).
  // Loads the segments first when their files changed (also when none was loaded). Thread-safe.
  std::vector<std::string> search(const float* query, int32_t k, int32_t ef);

  DeleteResult delete_items(const std::vector<std::string>& ids);

  bool needs_rebuild();
  void optimize_graph();
  // params.M == 0 selects the engine's own parameters. Every build of the engine puts its spill
  // files at one place, beside the collection (spill_base()); `spill_base` must be kSpillBase,
  // which names that place (std::invalid_argument otherwise).
  void rebuild_compact(ghnsw::Params params, const std::string& spill_base);
  // Replaces the collection by an index over `vectors_path`; consumes that file on success.
  void build_from_file(const std::string& vectors_path, const std::vector<std::string>& ids,
                       ghnsw::Params params, const std::string& spill_base);

  // Called by compact() once its new main is built, before it takes the writer lock to install
  // it; what it returns is held until the install is done (a caller's own write lock, say).
  using InstallGuard = std::function<std::shared_ptr<void>()>;
  // Merges the delta into a new main and drops deleted rows, as rebuild_compact does, while
  // other writers go on (vector_engine_compact.cc, invariant 11): one compact() at a time (K),
  // the build without the writer lock, which is taken only briefly before and to install. The
  // rows written meanwhile are carried over. Returns whether a new main was installed: false when
  // the snapshot held no main or no alive row, or when another writer replaced the main meanwhile
  // (a rebuild, a replace, a destroy; the main it left is then itself new). Builds with the
  // engine's own parameters; fails, throws and is cancelled as the other builds do. The build
  // runs on a thread of its own whose nice value is kCompactionNice above the caller's (it and
  // the threads it starts), so that the searches and writes beside it are served first.
  bool compact(const InstallGuard& install_guard = {});
  static constexpr int kCompactionNice = 10;

  // Drops the loaded segments and a pending ingest (its file is deleted). The next search loads
  // the segments again.
  void close() noexcept;
  // close(), then removes the collection's files under the writer lock. A destroy killed half-way
  // leaves the collection gone: its marker file keeps every engine from loading what is left,
  // and the next writer removes the rest.
  void destroy();

  uint64_t dim() const { return dim_; }
  ghnsw::RowKind rows() const { return build_options_.rows; }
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
  // Whether finalize may merge the delta into a new main (true, the default: past delta_ratio
  // when asked to optimize, and for an upsert that replaces all or half of the main's rows).
  // False keeps every finalize to the delta, so that a write costs what it adds; the merge is
  // then left to rebuild_compact or optimize_graph, run when the caller chooses.
  void set_auto_merge(bool auto_merge) { auto_merge_ = auto_merge; }
  bool auto_merge() const { return auto_merge_; }
  // Whether rows and queries are scaled to unit length before they are stored or searched (false
  // by default): a collection compared by angle keeps unit rows in its L2 segments, so that the
  // squared distance is 2 - 2 cos. A zero row or query is refused (std::invalid_argument).
  void set_unit_rows(bool unit_rows) { unit_rows_ = unit_rows; }
  bool unit_rows() const { return unit_rows_; }
  // The base of every build's spill files: kSpillBase in the collection's directory.
  const std::string& spill_base() const { return build_options_.spill_base; }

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
  // `allowed` keeps what it admits of each snapshot for the next search (engine/allowed_ids.h).
  BatchNeighbors search_rows_among(const float* queries, uint64_t count, int32_t k, int32_t ef,
                                   int32_t threads, const AllowedIds& allowed);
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

  // Tools over the whole collection (vector_engine_export.cc), each from one snapshot: the alive
  // rows (their vectors too when `with_rows`), and one line per broken structural invariant of
  // each loaded segment (ghnsw::verify_index), prefixed by its path; empty when all are sound.
  AliveRows alive_rows(bool with_rows);
  std::vector<std::string> verify();

 private:
  // What the pending ingest's finalize is to do with its rows.
  enum class IngestMode { kNone, kBuild, kInsert, kUpsert };

  // Layout, snapshots and reload (vector_engine.cc).
  CollectionFiles files() const {
    return {main_path_,     delta_path_,       stale_delta_marker_,
            upsert_marker_, held_delta_marker_, destroying_marker_};
  }
  std::shared_ptr<const Snapshot> published() const;
  // Makes `snapshot` the published one and returns the one it replaced.
  std::shared_ptr<const Snapshot> exchange_published(std::shared_ptr<const Snapshot> snapshot);
  // Makes `snapshot` the published one; the one it replaced is released off this thread.
  void publish(std::shared_ptr<const Snapshot> snapshot);
  // The snapshot to answer from: the published one while its files are unchanged (two stats),
  // else a freshly loaded one, published. For search-like calls, from any thread.
  std::shared_ptr<const Snapshot> current_snapshot();
  // Writers, under the lock: finishes what a killed writer left, loads the segments as they are
  // now (a file the published snapshot maps is kept, its alive rows counted again, so the counts
  // a writer decides by are exact), publishes the snapshot and returns it.
  std::shared_ptr<const Snapshot> reload();
  void finish_interrupted_install();
  void remove_collection_files();
  void remove_stale_delta();
  // The rows of `snapshot` as counts() gives them, its flags as they stand now.
  Counts counts_of(const Snapshot& snapshot) const;
  // Throws "No index loaded. Build first." for a snapshot without segments.
  static void require_index(const Snapshot& snapshot);
  // Refuses a vector holding NaN, an infinity or a value beyond +-1e16 with
  // "<operation>: vector contains NaN/Inf at index <i>" (vector_engine_ingest.cc).
  static void require_finite(const char* operation, const float* vec, uint64_t dim);
  // `queries` as the search is to see them: themselves, or (unit_rows()) their unit rows, made in
  // `scratch`. A zero query is refused, naming its row.
  const float* searchable(const float* queries, uint64_t count, std::vector<float>& scratch) const;
  // Discards the pending ingest: its file is removed, the mode cleared.
  void end_ingest() noexcept;

  // Finalize (vector_engine_finalize.cc). `s` is the snapshot the writer call loaded under the
  // lock; every decision is made on it.
  void finalize_build(const ghnsw::Params& params);
  void finalize_insert(const Snapshot& s, const ghnsw::Params& params, bool optimize);
  void finalize_upsert(const Snapshot& s, const ghnsw::Params& params, bool optimize);
  bool delta_too_large(uint64_t n_new, uint64_t main_alive, uint64_t delta_alive) const;
  void merge_into_delta(const Snapshot& s, const ghnsw::Params& params, const IdSet& replaced);
  void rebuild_full(const Snapshot& s, const ghnsw::Params& params, bool include_pending,
                    const IdSet& replaced);
  struct RebuildFileNames {
    const char* rows;        // vectors file of the whole rebuild
    const char* delta_rows;  // the delta's alive rows before they are appended
  };
  void rebuild_main(const Snapshot& s, const ghnsw::Params& params, const RebuildFileNames& names,
                    bool include_pending, const IdSet& replaced);
  // place_main(), then reload().
  void install_main(const std::string& new_main, ScratchFiles& scratch);
  // The file steps of install_main: the new main in place, the delta it replaces removed.
  void place_main(const std::string& new_main, ScratchFiles& scratch);
  // Compaction (vector_engine_compact.cc): T built from `rows` of `s0`, mapped, and its install
  // with the carry-over, under the lock.
  struct CompactionBuild {
    std::string path;
    std::shared_ptr<ghnsw::Index> index;
  };
  CompactionBuild build_compacted(const Snapshot& s0, const NewestRows& rows,
                                  ScratchFiles& scratch);
  bool install_compacted(const Snapshot& s0, const NewestRows& rows, const CompactionBuild& build,
                         ScratchFiles& scratch);
  // `segment` when a build with `params` that links `new_rows` after its rows may continue its
  // graph: its file's build record names the same M, ef_construction and seed
  // (engine/build_record.h), its rows are of the engine's form and metric, and continuing pays on
  // build_jobs(); else null. The caller checks
  // which of its rows the build keeps.
  const ghnsw::Index* continuable(const LoadedSegment& segment, const ghnsw::Params& params,
                                  uint64_t new_rows) const;
  // Whether the delta, `kept` of whose rows stay alive, may lead a build with the pending rows.
  bool growable(const ghnsw::Index& delta, uint64_t kept) const;

  std::string index_path_;
  std::string main_path_;
  std::string delta_path_;
  std::string lock_path_;
  std::string stale_delta_marker_;    // install markers, see engine/install_marker.h
  std::string upsert_marker_;
  std::string held_delta_marker_;
  std::string destroying_marker_;
  std::string compact_lock_path_;
  uint64_t dim_;
  ghnsw::Params params_;
  float delta_ratio_;
  mutable std::mutex snapshot_mutex_;  // guards the pointer snapshot_, held only to copy or swap it
  std::shared_ptr<const Snapshot> snapshot_;
  std::mutex refresh_mutex_;  // one refresh at a time; the others then find it done
  IngestMode ingest_mode_ = IngestMode::kNone;
  VectorIngestWriter writer_;
  BuildOptions build_options_;
  bool auto_merge_ = true;
  bool unit_rows_ = false;
};

}  // namespace ghnsw_mgr
