// VectorEngine: search over both segments.
#include <algorithm>
#include <stdexcept>

#include "engine/nearest_rows.h"
#include "engine/vector_engine.h"

namespace ghnsw_mgr {

std::vector<std::string> VectorEngine::search(const float* query, int32_t k, int32_t ef) {
  require_finite("search", query, dim_);
  std::vector<float> scratch;
  query = searchable(query, 1, scratch);
  const std::shared_ptr<const Snapshot> snapshot = current_snapshot();
  std::vector<Candidate> candidates;
  nearest_rows(searchable_segments(*snapshot), query, k, ef, false, candidates);
  if (candidates.empty()) return {};
  if (k < 0) throw std::length_error("vector::reserve");
  std::vector<std::string> ids;
  ids.reserve(std::min(static_cast<size_t>(k), candidates.size()));
  // The stop test follows the append, so k = 0 still yields the nearest id.
  for (const Candidate& candidate : candidates) {
    ids.push_back(*candidate.second);
    if (ids.size() >= static_cast<size_t>(k)) break;
  }
  return ids;
}

}  // namespace ghnsw_mgr
