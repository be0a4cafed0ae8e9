// The build record of a segment file: an extended attribute ("user.quorvane.build") saying that
// the file holds the graph a one-job build of its rows makes, with which M, ef_construction and
// seed. Those are what a later build needs to continue the graph instead of linking every row
// again (build_segment_file), and the file itself does not hold ef_construction or the seed.
//
// The attribute belongs to the file's inode: it moves with the rename that installs the file,
// and no other file can carry it by accident. Nothing else depends on it: a file without one (a
// file system without user attributes, a copy that dropped them, a file built on several jobs)
// is rebuilt from all its rows. So recording is best effort and never fails a build, and any
// other record than the one expected counts as none. Only writers read it; readers never do.
#pragma once

#include <string>

#include "index/index.h"
#include "index/params.h"

namespace ghnsw_mgr {

// Marks the file at `path` as built on one job with `params`; failures are ignored.
void record_one_job_build(const std::string& path, const ghnsw::Params& params);

// Whether `segment`'s file carries the record of a one-job build with params' M,
// ef_construction and seed (read from the mapped file: the record of that very file).
bool built_on_one_job_with(const ghnsw::Index& segment, const ghnsw::Params& params);

}  // namespace ghnsw_mgr
