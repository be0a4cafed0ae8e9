// AllowedIds: a set of ids made once, to which any number of searches may be limited
// (VectorEngine::search_rows_among), and what it admits of each snapshot searched with it.
//
// The ids of a set never change. Which nodes of a segment they admit is worked out by the first
// search of a snapshot that holds the segment, and kept for as long as the segment object lives,
// so later searches, of this snapshot or of the next ones that reuse the segment (after a delete,
// say), pay nothing for it. A write that installs a new segment file gives the next snapshot a
// new segment object, whose nodes are looked up again: ids whose rows were added after the set
// was made are admitted. Deleted rows are not taken out of the kept nodes; the walk and the exact
// scan test the deleted flags of every node they would return.
//
// changed() makes the set that differs from this one by a few ids, for a set kept up to date as
// rows come and go (the rows a where-clause selects, after a write): it shares this set's ids
// and takes over the nodes this set admits of each segment with those few ids changed, so it
// costs what the change touches, not a lookup of every id again. A segment much smaller than the
// set that a set already used meets (the new delta of a write) is looked up node by node, in a
// hash of the set's ids made once and shared by the sets changed from it.
//
// Rows an interrupted upsert or compaction hides belong to one snapshot, so a segment with hidden
// rows gets nodes of its own for that snapshot alone.
//
// Thread-safe: any number of threads may search with one AllowedIds at once. One mutex guards
// the kept nodes; it is held while a snapshot's nodes are looked up or built (a reader that
// finds them built holds it for a few comparisons).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/nearest_rows.h"
#include "engine/snapshot.h"

namespace ghnsw_mgr {

// What an AllowedIds admits of one segment: one byte per node, non-zero for rows that may not be
// returned (outside the set, or hidden), and the nodes that may be, in node order.
struct AdmittedNodes {
  std::vector<uint8_t> excluded;
  std::vector<uint32_t> nodes;
};

// What an AllowedIds admits of one snapshot.
struct AdmittedRows {
  std::shared_ptr<const AdmittedNodes> main;   // null when the snapshot has no main
  std::shared_ptr<const AdmittedNodes> delta;  // null when it has no delta
  // Admitted nodes alive when the snapshot was first searched with the set: an upper bound of
  // the rows a search may return, as deletes only take rows away.
  uint64_t alive = 0;

  // The segments of `s` (the snapshot these rows were made for) as a search among them sees them.
  SearchableSegments segments(const Snapshot& s) const;
};

class AllowedIds {
 public:
  explicit AllowedIds(std::vector<std::string> ids);

  AllowedIds(const AllowedIds&) = delete;
  AllowedIds& operator=(const AllowedIds&) = delete;

  // What the set admits of `snapshot`, made at its first search with this set.
  std::shared_ptr<const AdmittedRows> admitted(
      const std::shared_ptr<const Snapshot>& snapshot) const;

  // This set with the ids `added` in it and `removed` out of it (the two lists share no id), or
  // null when that is this set.
  std::shared_ptr<AllowedIds> changed(const std::vector<std::string>& added,
                                      const std::vector<std::string>& removed) const;

 private:
  // The ids a set was made of, with a hash of them made when first asked.
  struct Members {
    explicit Members(std::vector<std::string> list) : ids(std::move(list)) {}
    bool contains(std::string_view id) const;

    const std::vector<std::string> ids;
    mutable std::once_flag hashed;
    mutable std::unordered_set<std::string_view> hash;
  };
  struct KeptNodes {
    std::weak_ptr<const ghnsw::Index> segment;
    std::shared_ptr<const AdmittedNodes> nodes;
  };
  struct KeptRows {
    std::weak_ptr<const Snapshot> snapshot;
    std::shared_ptr<const AdmittedRows> rows;
  };

  AllowedIds(std::shared_ptr<const Members> base, std::unordered_set<std::string> added,
             std::unordered_set<std::string> removed);

  bool contains(const std::string& id) const;
  uint64_t size() const { return base_->ids.size() - removed_.size() + added_.size(); }

  // The nodes of `segment` (with the rows `hidden` hides, or null); kept per segment when
  // nothing is hidden. The caller holds mutex_.
  std::shared_ptr<const AdmittedNodes> nodes_of(const std::shared_ptr<ghnsw::Index>& segment,
                                                const uint8_t* hidden) const;
  std::shared_ptr<const AdmittedNodes> build_nodes(const ghnsw::Index& segment,
                                                   const uint8_t* hidden) const;

  // The ids: those of base_ but removed_, and added_ (none of which base_ holds).
  const std::shared_ptr<const Members> base_;
  const std::unordered_set<std::string> added_;
  const std::unordered_set<std::string> removed_;
  mutable std::mutex mutex_;
  mutable std::vector<KeptNodes> kept_nodes_;  // entries of segments no longer loaded are dropped
  mutable std::vector<KeptRows> kept_rows_;    // at the next build
  // Whether the set was searched before (or changed from one that was): a set kept across
  // searches, for which a hash of its ids pays.
  mutable bool reused_ = false;
};

}  // namespace ghnsw_mgr
