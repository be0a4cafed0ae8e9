// The build record of a segment file: an extended attribute ("user.quorvane.build") saying with
// which M, ef_construction and seed its graph was built, and how. Those are what a later build
// needs to continue the graph instead of linking every row again (build_segment_file), and the
// file itself does not hold ef_construction or the seed.
//
// Two kinds of graph are recorded. "one-job": the file holds the graph a one-job build of its rows
// (flagged ones included, in file order) makes, so continuing it on one job gives the very file a
// one-job build of every row gives. "jobs": the graph of a build on several jobs, or one continued
// from such a graph; it is as sound a graph, but no one-job build makes it, and a continuation of
// it records "jobs" again.
//
// The attribute belongs to the file's inode: it moves with the rename that installs the file,
// and no other file can carry it by accident. Nothing else depends on it: a file without one (a
// file system without user attributes, a copy that dropped them, a file written before builds on
// several jobs were recorded) is rebuilt from all its rows. So recording is best effort and never
// fails a build, and any other record than the ones expected counts as none. Only writers read
// it; readers never do.
#pragma once

#include <optional>
#include <string>

#include "index/index.h"
#include "index/params.h"

namespace ghnsw_mgr {

enum class GraphOrigin { kOneJob, kJobs };

// Records the graph of the file at `path` as built with `params`, by `origin`; failures are
// ignored.
void record_build(const std::string& path, const ghnsw::Params& params, GraphOrigin origin);

// How `segment`'s graph was built, when its file carries a record naming params' M,
// ef_construction and seed (read from the mapped file: the record of that very file); else none.
std::optional<GraphOrigin> recorded_build(const ghnsw::Index& segment,
                                          const ghnsw::Params& params);

}  // namespace ghnsw_mgr
