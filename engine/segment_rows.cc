/*
 * Hands the whole export to the index and returns the ids it collected.
 */
#include "engine/segment_rows.h"

namespace ghnsw_mgr {

std::vector<std::string> export_segment_rows(const ghnsw::Index& segment, const std::string& path,
                                             const IdSet& excluded) {
  std::vector<std::string> ids;
  segment.export_alive_vectors_to_file(path, ids, &excluded);
  return ids;
}

}  // namespace ghnsw_mgr
