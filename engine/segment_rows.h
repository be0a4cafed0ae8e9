// Exporting the rows of a loaded segment for a rebuild, optionally leaving some ids out.
//
// A rebuild leaves out of its input the rows that later rows of the same id replace: those an
// upsert replaces (which must not be flagged before their successors are safely built), and the
// older row of an id that two segments or the pending batch hold. export_segment_rows() writes
// the alive rows of `segment` (node order) to a new vectors file at `path`, leaving out the rows
// whose external id is in `excluded` in the same pass, and returns the ids of the rows written.
// Throws the export's errors; the file at `path` may then be partly written. Single-threaded.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "index/index.h"

namespace ghnsw_mgr {

using IdSet = std::unordered_set<std::string>;

std::vector<std::string> export_segment_rows(const ghnsw::Index& segment, const std::string& path,
                                             const IdSet& excluded);

}  // namespace ghnsw_mgr
