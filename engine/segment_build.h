// The one way a segment file comes to exist: build an HNSW index over a vectors file and save it.
//
// build_segment_file() constructs a ghnsw::GraphBuilder, links every node (GraphBuilder::build,
// on options.n_jobs threads, reporting to options.control when set), saves it to `out` and
// destroys it, which removes its spill files (named temp_name(options.spill_base, ".tmp") plus a
// suffix; the engine's base lies in the collection's directory). The spill files are removed on
// failure too; `out` is not: the caller owns that name (it lists it in its ScratchFiles until the
// rename). Errors of fit, the build (including "build cancelled") and save propagate unchanged.
//
// Every build marks its file with its build record (engine/build_record.h).
//
// `base`, when given, is a segment of options.rows whose rows (flagged ones too) are the first
// rows of the build: they are read from its mapping, and the vectors file holds only the rows
// after them; `ids`
// are all the rows' ids, so no later row may reuse an id of base's, flagged or not. When base's
// record names these params, the build continues its graph (GraphBuilder::resume) and links only
// the rows after it, on one job whatever options.n_jobs (the caller continues only when that
// pays); from a one-job graph that gives the file a one-job build of every row gives. Otherwise
// every row is linked. Rows flagged in base are flagged in `out` before it is returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/graph_builder.h"

namespace ghnsw_mgr {

// The base of every build's spill prefix.
inline constexpr char kSpillBase[] = "quorvanetmp";

// How a build runs: on how many threads, watched by whom (null: nobody), where its spill files
// go, and the form and metric of the rows it writes.
struct BuildOptions {
  int n_jobs = 1;
  ghnsw::BuildControl* control = nullptr;
  std::string spill_base = kSpillBase;
  ghnsw::RowKind rows;
};

void build_segment_file(const std::string& vectors_path, const std::vector<std::string>& ids,
                        uint64_t dim, ghnsw::Params params, const std::string& out,
                        const BuildOptions& options, const ghnsw::Index* base = nullptr);

}  // namespace ghnsw_mgr
