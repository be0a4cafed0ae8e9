/*
 * Turns a vectors file into a saved segment: a builder links the rows, or continues the base's
 * graph, and saves the file, then the build record and last the base's deleted flags are put on
 * the finished file.
 */
#include "engine/segment_build.h"

#include <optional>
#include <string>
#include <vector>

#include "engine/build_record.h"
#include "engine/file_replace.h"

namespace ghnsw_mgr {

namespace {

// Flags in the file at `out` the rows flagged in `base`, whose rows lead it.
void carry_flags(const ghnsw::Index& base, const std::string& out) {
  std::vector<std::string> flagged;
  for (uint64_t v = 0; v < base.n(); ++v) {
    if (base.is_deleted(v)) flagged.push_back(base.external_ids()[v]);
  }
  // With nothing flagged, the new file need not be opened again.
  if (flagged.empty()) return;
  ghnsw::Index(out, 0).persist(flagged, nullptr);
}

}  // namespace

void build_segment_file(const std::string& vectors_path, const std::vector<std::string>& ids,
                        uint64_t dim, ghnsw::Params params, const std::string& out,
                        const BuildOptions& options, const ghnsw::Index* base) {
  params.index_file = out;
  GraphOrigin origin = options.n_jobs <= 1 ? GraphOrigin::kOneJob : GraphOrigin::kJobs;
  {
    ghnsw::GraphBuilder builder(vectors_path, ids, dim, params,
                               temp_name(options.spill_base, ".tmp"), base, options.rows);
    const std::optional<GraphOrigin> base_origin =
        base != nullptr ? recorded_build(*base, params) : std::nullopt;
    const bool resumed = base_origin.has_value() && builder.resume(*base);  // else links every row
    // A continued graph keeps the origin recorded for its base, because the base's links stay in
    // it: one recorded as kJobs stays so, though the new rows are linked on one job.
    if (resumed) origin = *base_origin;
    builder.build(resumed ? 1 : options.n_jobs, options.control);
    builder.save(params.index_file);
  }
  record_build(params.index_file, params, origin);
  if (base != nullptr) carry_flags(*base, params.index_file);
}

}  // namespace ghnsw_mgr
