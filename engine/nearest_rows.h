// The nearest rows a search may return, over the segments of one snapshot: the one search behind
// VectorEngine::search, search_rows and search_rows_among.
//
// Which rows a search may return is said per segment: its alive rows, less those an interrupted
// upsert or compaction hides (engine/snapshot.h) and, for a search among an allow-list, those outside the list.
// The graph walk (ghnsw::Index::search) passes through the others without holding them. A walk
// can still hold fewer rows than the segment has to give: deletes and masks can leave rows that
// no path from the entry point reaches within the beam. So a segment whose walk holds fewer than
// min(k, rows it may return) is scanned exactly instead, and so is one whose beam is at least the
// rows it may return (the walk would then visit about all of them anyway). Every search therefore
// holds min(k, returnable rows) of each segment, and the merged answer min(k, returnable rows of
// the collection), whatever was deleted.
//
// Pure functions of the snapshot's mappings; any number of threads may call them at once.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/snapshot.h"
#include "index/index.h"

namespace ghnsw_mgr {

// One segment as a search sees it.
struct SearchableSegment {
  const ghnsw::Index* index = nullptr;  // null: no such segment
  // One byte per node, non-zero for an alive row that may not be returned; or null (none).
  const uint8_t* excluded = nullptr;
  // When given: the only nodes that may be returned if alive (every other node is excluded),
  // which the exact scan then reads alone. Null: every alive node outside `excluded` may be.
  const std::vector<uint32_t>* listed = nullptr;
};
using SearchableSegments = std::array<SearchableSegment, 2>;  // main, delta

// One byte per main node, non-zero for the rows an interrupted upsert hides; or null.
const uint8_t* hidden_main_rows(const Snapshot& s);
// One byte per delta node, non-zero for the rows an interrupted compaction hides; or null.
const uint8_t* hidden_delta_rows(const Snapshot& s);

// The segments of `s` for a search over every row: main and delta, without their hidden rows.
SearchableSegments searchable_segments(const Snapshot& s);

// The candidates of every segment for `query`, sorted by distance only (std::sort: equal
// distances come out in no defined order): at least min(max(k, 1), returnable rows) of them,
// with the exact distances of the segments' metric (the float32 kernel's). `exact` scans every segment without a walk.
void nearest_rows(const SearchableSegments& segments, const float* query, int32_t k, int32_t ef,
                  bool exact, std::vector<Candidate>& out);

}  // namespace ghnsw_mgr
