// Snapshot: the segments of one collection as they stood at one moment, loaded for searching.
//
// A snapshot is immutable once built and shared (std::shared_ptr<const Snapshot>) by every search
// that uses it, in any thread; a segment loaded by one snapshot is reused by the next one while
// its file has not changed. Every file a snapshot maps stays open with it, so a segment's stamp,
// taken from the mapped descriptor, names that file and no other for the snapshot's lifetime.
//
// load_snapshot() reads the main and delta files and the markers that say how to read them
// (engine/install_marker.h, and the marker of an interrupted destroy), then checks that the paths
// still name the files it mapped and that the markers did not change, and starts again when
// anything changed underneath (a writer of another process installed a file meanwhile). What it
// returns is therefore a state the collection really had while the call ran.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/file_stamp.h"
#include "index/index.h"

namespace ghnsw_mgr {

// The files of one collection that a snapshot is read from (references to the owner's paths).
struct CollectionFiles {
  const std::string& main;
  const std::string& delta;
  const std::string& stale_delta_marker;
  const std::string& upsert_marker;
  const std::string& held_delta_marker;
  const std::string& destroying_marker;
};

struct LoadedSegment {
  // Null when the path names no file, for a delta that an installed main replaced, and for every
  // segment of a collection being destroyed.
  std::shared_ptr<ghnsw::Index> index;
  uint64_t alive = 0;  // alive nodes, counted at load
  // Of a loaded segment: the mapped file's stamp at load. Otherwise: the path's stamp when the
  // snapshot was taken. The segment is current while stat() of its path gives this stamp.
  FileStamp stamp;
};

// (distance, external id) of one alive result; the id is owned by the snapshot's segment.
using Candidate = std::pair<float, const std::string*>;

struct Snapshot {
  LoadedSegment main;
  LoadedSegment delta;
  // Main nodes whose rows an upsert replaced with rows of this delta before it could flag them
  // (its marker names this delta); one byte per main node, or empty when there are none.
  std::vector<uint8_t> main_hidden;
  // Delta nodes whose rows a compaction's main, installed beside this delta, already holds (its
  // marker names this main); one byte per delta node, or empty when there are none.
  std::vector<uint8_t> delta_hidden;

  bool empty() const { return main.index == nullptr && delta.index == nullptr; }
  // True while both paths still have the stamps recorded here (two stats, nothing else).
  bool current(const std::string& main_path, const std::string& delta_path) const;
};

// The shared snapshot without segments.
const std::shared_ptr<const Snapshot>& empty_snapshot();

// Drops one reference to `snapshot`. The last reference unmaps its segments and closes their
// files, and a file that a writer has replaced since has no name left, so that close frees the
// whole file: some 15 ms for a delta of 10,000 rows at 384 dimensions, which the search or write
// that dropped it (and the lock a writer holds) would otherwise wait for. The last reference is
// therefore dropped on a thread of its own. (Two threads dropping the last two references at
// once may both see another left; one of them then pays the close, as before.)
void release_off_thread(std::shared_ptr<const Snapshot> snapshot) noexcept;

// A snapshot a writer holds for the length of its call, released as above when the call ends.
class HeldSnapshot {
 public:
  explicit HeldSnapshot(std::shared_ptr<const Snapshot> snapshot)
      : snapshot_(std::move(snapshot)) {}
  ~HeldSnapshot() { release_off_thread(std::move(snapshot_)); }
  HeldSnapshot(const HeldSnapshot&) = delete;
  HeldSnapshot& operator=(const HeldSnapshot&) = delete;
  const Snapshot& operator*() const { return *snapshot_; }
  const Snapshot* operator->() const { return snapshot_.get(); }

 private:
  std::shared_ptr<const Snapshot> snapshot_;
};

// Loads the collection as it is now, reusing the segments of `previous` (may be null) whose files
// are still in place (changed at most in their deleted flags; the alive rows are then counted
// again; a file rewritten in place, of another size or header, is loaded afresh). Segments are
// loaded with ef_search as beam-width override. A segment without external ids or deleted flags
// is refused with "segment load: <path>: no external-id block" (or "no deleted-flag block"); one
// whose dimension differs from `dim` with "segment dimension mismatch: <path> has dim <d>, this
// engine has dim <dim>"; with dim 0 the main segment's dimension is taken and the delta is
// compared with it; one that does not weigh by `metric` with the metric mismatch error below.
// Throws the load errors of a damaged file, and "segment reload: <path> changed
// during each of <n> loads" when writers never let the files settle.
std::shared_ptr<const Snapshot> load_snapshot(const CollectionFiles& files, int32_t ef_search,
                                              uint64_t dim, ghnsw::Metric metric,
                                              const Snapshot* previous);

// Throws the dimension mismatch error above when `segment` (loaded from `path`) is not of `dim`.
void require_dim(const ghnsw::Index& segment, const std::string& path, uint64_t dim);
// Throws "segment metric mismatch: <path> weighs by <metric>, this engine by <metric>" when
// `segment` does not weigh by `metric` (the forms of its rows may differ: each segment records
// its own).
void require_metric(const ghnsw::Index& segment, const std::string& path, ghnsw::Metric metric);
// "l2" or "ip".
const char* metric_name(ghnsw::Metric metric);

}  // namespace ghnsw_mgr
