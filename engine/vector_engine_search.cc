// VectorEngine: search over both segments.
#include <algorithm>
#include <stdexcept>

#include "engine/vector_engine.h"

namespace ghnsw_mgr {

std::vector<std::string> VectorEngine::search(const float* query, int32_t k, int32_t ef) {
  require_finite("search", query, dim_);
  const std::shared_ptr<const Snapshot> snapshot = current_snapshot();
  std::vector<Candidate> candidates;
  snapshot->collect(query, k, ef, candidates);
  if (candidates.empty()) return {};
  // Distances only: equal distances come out in no defined order, ids play no part.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.first < b.first; });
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
