#include "engine/segment_build.h"

#include "engine/build_record.h"
#include "engine/file_replace.h"

namespace ghnsw_mgr {

void build_segment_file(const std::string& vectors_path, const std::vector<std::string>& ids,
                        uint64_t dim, ghnsw::Params params, const std::string& out,
                        const BuildOptions& options, const ghnsw::Index* base) {
  params.index_file = out;
  ghnsw::GraphBuilder builder(vectors_path, ids, dim, params,
                             temp_name(options.spill_base, ".tmp"), base, options.rows);
  if (base != nullptr && options.n_jobs <= 1) builder.resume(*base);  // false: links every row
  builder.build(options.n_jobs, options.control);
  builder.save(params.index_file);
  if (options.n_jobs <= 1) record_one_job_build(params.index_file, params);
}

}  // namespace ghnsw_mgr
