#include "engine/nearest_rows.h"

#include <algorithm>
#include <utility>

#include "index/nearest_heap.h"

namespace ghnsw_mgr {

namespace {

bool returnable(const SearchableSegment& segment, uint32_t node) {
  return !segment.index->is_deleted(node) &&
         (segment.excluded == nullptr || segment.excluded[node] == 0);
}

// At least the rows `segment` may return now. The header's count of deleted flags can lag the
// flags (a writer killed between the two), never lead them, and hidden rows are not taken off,
// so an unlisted segment's count is an upper bound; so is a list, which may hold rows deleted
// since it was made. A walk that falls short of it is answered by the scan, which finds what
// there really is.
uint64_t returnable_bound(const SearchableSegment& segment) {
  if (segment.listed != nullptr) return segment.listed->size();
  const uint64_t n = segment.index->n();
  return n - std::min(n, segment.index->deleted_count());
}

// The `keep` nearest returnable rows of `segment`, nearest first (ties to the lower node).
ghnsw::SearchResult scan_segment(const SearchableSegment& segment, const float* query,
                                 uint64_t keep) {
  const ghnsw::Index& index = *segment.index;
  const std::vector<uint32_t>* listed = segment.listed;
  const uint64_t count = listed != nullptr ? listed->size() : index.n();
  ghnsw::NearestRows<uint32_t> nearest(std::min(keep, count));
  constexpr uint32_t kChunk = 16;
  uint32_t nodes[kChunk];
  float distances[kChunk];
  uint32_t taken = 0;
  const ghnsw::RowCodec& codec = index.codec();
  // The float32 rows (a compact segment's re-ranking rows): a scan's distances are exact.
  const auto weigh = [&] {
    codec.exact_distances(query, nodes, taken, [&index](uint32_t v) { return index.exact_row(v); },
                          distances);
    for (uint32_t t = 0; t < taken; ++t) nearest.offer(distances[t], nodes[t]);
    taken = 0;
  };
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t node = listed != nullptr ? (*listed)[i] : static_cast<uint32_t>(i);
    if (!returnable(segment, node)) continue;
    nodes[taken++] = node;
    if (taken == kChunk) weigh();
  }
  weigh();
  std::vector<uint32_t> held(nearest.size());
  std::vector<float> held_distances(nearest.size());
  nearest.drain(held.data(), held_distances.data());
  ghnsw::SearchResult hits;
  hits.reserve(held.size());
  for (uint64_t j = 0; j < held.size(); ++j) hits.emplace_back(held_distances[j], held[j]);
  return hits;
}

}  // namespace

const uint8_t* hidden_main_rows(const Snapshot& s) {
  return s.main_hidden.empty() ? nullptr : s.main_hidden.data();
}

const uint8_t* hidden_delta_rows(const Snapshot& s) {
  return s.delta_hidden.empty() ? nullptr : s.delta_hidden.data();
}

SearchableSegments searchable_segments(const Snapshot& s) {
  return {SearchableSegment{s.main.index.get(), hidden_main_rows(s), nullptr},
          SearchableSegment{s.delta.index.get(), hidden_delta_rows(s), nullptr}};
}

void nearest_rows(const SearchableSegments& segments, const float* query, int32_t k, int32_t ef,
                  bool exact, std::vector<Candidate>& out) {
  const uint64_t want = k > 0 ? static_cast<uint64_t>(k) : 1;
  const uint64_t beam = std::max<uint64_t>(static_cast<uint32_t>(ef), want);
  for (const SearchableSegment& segment : segments) {
    if (segment.index == nullptr) continue;
    const uint64_t bound = returnable_bound(segment);
    const bool walk = !exact && beam < bound;
    ghnsw::SearchResult hits;
    if (walk) hits = segment.index->search(query, k, static_cast<uint32_t>(ef), segment.excluded);
    if (!walk || hits.size() < std::min(want, bound)) hits = scan_segment(segment, query, want);
    const std::vector<std::string>& ids = segment.index->external_ids();
    for (const auto& [distance, node] : hits) out.emplace_back(distance, &ids[node]);
  }
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.first < b.first; });
}

}  // namespace ghnsw_mgr
