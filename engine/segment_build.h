// The one way a segment file comes to exist: build an HNSW index over a vectors file and save it.
//
// build_segment_file() constructs a ghnsw::GraphBuilder, links every node (GraphBuilder::build,
// on options.n_jobs threads, reporting to options.control when set), saves it to `out` and
// destroys it, which removes its spill files (named temp_name(options.spill_base, ".tmp") plus a
// suffix; the engine's base lies in the collection's directory). The spill files are removed on
// failure too; `out` is not: the caller owns that name (it lists it in its ScratchFiles until the
// rename). Errors of fit, the build (including "build cancelled") and save propagate unchanged.
//
// A one-job build marks its file with its build record (engine/build_record.h).
//
// `base`, when given, is a segment (every row alive, of options.rows) whose rows are the first rows of the build:
// they are read from its mapping, and the vectors file holds only the rows after them; `ids`
// are all the rows' ids. On a one-job build whose params are those base's graph was built with
// on one job, the build continues that graph (GraphBuilder::resume) and links only the rows
// after it, which gives the same file (else every row is linked).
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
