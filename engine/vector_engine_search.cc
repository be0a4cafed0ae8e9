// VectorEngine: search over both segments.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/vector_engine.h"

namespace ghnsw_mgr {

namespace {

// (distance, external id) of one alive result; the id stays owned by its segment.
using Candidate = std::pair<float, const std::string*>;

// `hidden`, when not empty, holds one byte per node; nodes with a non-zero byte count as deleted.
void collect_alive(const ghnsw::Index* segment, const std::vector<uint8_t>& hidden,
                   const float* query, int32_t k, int32_t ef, std::vector<Candidate>& out) {
  if (segment == nullptr) return;
  for (const auto& [distance, node] : segment->search(query, k, static_cast<uint32_t>(ef))) {
    if (node >= segment->n() || segment->is_deleted(node)) continue;
    if (!hidden.empty() && hidden[node] != 0) continue;
    out.emplace_back(distance, &segment->external_ids().at(node));
  }
}

}  // namespace

std::vector<std::string> VectorEngine::search(const float* query, int32_t k, int32_t ef) {
  if (!has_index()) return {};
  refresh_if_changed();
  std::vector<Candidate> candidates;
  collect_alive(main_.get(), main_hidden_, query, k, ef, candidates);
  collect_alive(delta_.get(), {}, query, k, ef, candidates);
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
