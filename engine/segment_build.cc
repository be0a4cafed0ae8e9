#include "engine/segment_build.h"

#include "engine/file_replace.h"

namespace ghnsw_mgr {

namespace {

// Removes the spill files when the build ends, however it ends. Declared before the index so
// that the builder (which maps them) is destroyed first.
struct SpillFilesRemoval {
  std::string prefix;
  ~SpillFilesRemoval() { remove_spill_files(prefix); }
};

}  // namespace

void build_segment_file(const std::string& vectors_path, const std::vector<std::string>& ids,
                        uint64_t dim, ghnsw::Params params, const std::string& out,
                        const std::string& spill_base, const BuildOptions& options) {
  params.index_file = out;
  const SpillFilesRemoval spill{temp_name(spill_base, ".tmp")};
  ghnsw::GraphBuilder builder(vectors_path, ids, dim, params, spill.prefix);
  builder.build(options.n_jobs, options.control);
  builder.save(params.index_file);
}

}  // namespace ghnsw_mgr
