// Index::search: greedy descent from the entry point through the upper levels and level 0, then
// an ef-bounded best-first search on level 0. Reads only the mapping and immutable members; all
// scratch is per thread, so any number of threads may search one loaded index at once.
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

#include "index/index.h"

namespace ghnsw {
namespace {

using DistId = std::pair<float, uint32_t>;

// Reused by every search on a thread, whatever index it searches; the marks belong to the index
// last searched, which is why a change of n resets them.
struct QueryScratch {
  std::vector<uint32_t> marks;
  uint32_t epoch = 0;
  std::vector<DistId> candidates;  // min-heap on distance
  std::vector<DistId> results;     // max-heap on distance
  std::vector<uint32_t> ids;       // ids of one list scan (valid, or just marked)
  std::vector<float> dists;        // and their distances
};

thread_local QueryScratch t_scratch;

// Heap orders compare distances only. Function objects, so that the heap algorithms inline them.
struct Farther {
  bool operator()(const DistId& a, const DistId& b) const { return a.first > b.first; }
};
struct Nearer {
  bool operator()(const DistId& a, const DistId& b) const { return a.first < b.first; }
};

// PREFETCHT2: the data is needed soon, but keeping it out of L1 avoids evicting the query and the
// heaps. A prefetch never faults, so addresses are formed in integers and not range-checked: an
// id that a damaged file puts out of range costs a useless hint, never a bad read (the loops skip
// such ids before reading).
inline void prefetch(uintptr_t addr) {
  _mm_prefetch(reinterpret_cast<const char*>(addr), _MM_HINT_T2);
}

}  // namespace

Index::NeighborList Index::upper_neighbors(uint32_t v, int l) const {
  const uint64_t slot = static_cast<uint64_t>(map_upper_base_[v]) + static_cast<uint64_t>(l) - 1;
  if (map_levels_[v] < l || slot >= map_upper_total_) return {nullptr, 0};
  const auto m = static_cast<uint32_t>(params_.M);
  return {map_up_nbr_ + slot * m, std::min<uint32_t>(map_up_deg_[slot], m)};
}

bool Index::greedy_scan(const float* query, NeighborList list, uint32_t* cur, float* d_cur) const {
  QueryScratch& s = t_scratch;
  if (s.ids.size() < list.count) {
    s.ids.resize(list.count);
    s.dists.resize(list.count);
  }
  const uintptr_t vectors = reinterpret_cast<uintptr_t>(l0_block_) + l0_vec_off_;
  uint32_t valid = 0;
  for (uint32_t j = 0; j < list.count; ++j) {
    const uint32_t v = list.ids[j];
    if (v >= n_) continue;
    prefetch(vectors + v * l0_stride_);
    s.ids[valid++] = v;
  }
  l2_sqr_ids(query, s.ids.data(), valid, dim_, [this](uint32_t v) { return l0_vector(v); },
             s.dists.data());
  bool changed = false;
  for (uint32_t j = 0; j < valid; ++j) {
    if (s.dists[j] < *d_cur) {
      *cur = s.ids[j];
      *d_cur = s.dists[j];
      changed = true;
    }
  }
  return changed;
}

SearchResult Index::search(const float* query, int32_t k, uint32_t ef,
                           const uint8_t* excluded) const {
  if (!has_l0_block_) return {};  // a built index has no level-0 records to search
  const uint32_t k_alive = k > 0 ? static_cast<uint32_t>(k) : 0;
  const uint32_t beam = std::max(ef, k_alive);

  QueryScratch& s = t_scratch;
  if (s.marks.size() == n_) {
    if (++s.epoch == 0) {
      std::fill(s.marks.begin(), s.marks.end(), 0);
      s.epoch = 1;
    }
  } else {
    s.marks.assign(n_, 0);
    s.epoch = 2;
  }
  std::vector<DistId>& candidates = s.candidates;
  std::vector<DistId>& results = s.results;
  candidates.clear();
  results.clear();
  // Neither heap can hold more than n pairs (a node is pushed once per search), so a huge beam
  // (k or ef up to 2^31, or ef = -1 read as 2^32 - 1) must not reserve gigabytes that the
  // thread's scratch would then keep for its whole life.
  const uint64_t room = std::min<uint64_t>(beam, n_);
  candidates.reserve(room);
  results.reserve(room + 1);

  // Descent: no visit marks and no deleted test, so deleted nodes serve as stepping stones.
  uint32_t cur = entry_point_;
  float d_cur = dist_(l0_vector(cur), query, dim_);
  // Each level repeats full scans of the current node's list until one changes nothing.
  for (int32_t level = max_level_; level >= 1; --level) {
    while (greedy_scan(query, upper_neighbors(cur, level), &cur, &d_cur)) continue;
  }
  while (greedy_scan(query, l0_neighbors(cur), &cur, &d_cur)) continue;

  // Beam search. Until k alive results are held, deleted nodes are traversed but kept out of the
  // results; after that they compete for places like any other node.
  uint32_t* const marks = s.marks.data();
  const uint32_t epoch = s.epoch;
  // Locals: stores through the marks and heaps would otherwise force reloads of the members.
  const uint64_t n = n_;
  const uint64_t stride = l0_stride_;
  const uintptr_t mark_addr = reinterpret_cast<uintptr_t>(marks);
  const uintptr_t vector_addr = reinterpret_cast<uintptr_t>(l0_block_) + l0_vec_off_;
  candidates.emplace_back(d_cur, cur);
  results.emplace_back(d_cur, cur);
  const auto counts_deleted = [this, excluded](uint32_t v) {
    return is_deleted(v) || (excluded != nullptr && excluded[v] != 0);
  };
  uint32_t alive_count = counts_deleted(cur) ? 0 : 1;
  marks[cur] = epoch;
  float worst = d_cur;

  while (!candidates.empty()) {
    const DistId nearest = candidates.front();
    if (alive_count >= k_alive && results.size() >= beam && nearest.first > worst) break;
    std::pop_heap(candidates.begin(), candidates.end(), Farther());
    candidates.pop_back();

    const uintptr_t list_addr =
        reinterpret_cast<uintptr_t>(l0_record(nearest.second) + l0_nbr_off_);
    prefetch(list_addr);
    prefetch(list_addr + 64);
    const auto [ids, count] = l0_neighbors(nearest.second);
    // Marks first (prefetching the next id's mark, and the vector of each node marked), then the
    // distances of the marked nodes, several at a time, then the heap updates in list order: the
    // visits and the order in which distances are weighed are those of a single pass.
    if (s.ids.size() < count) {
      s.ids.resize(count);
      s.dists.resize(count);
    }
    uint32_t* const fresh = s.ids.data();
    float* const fresh_dists = s.dists.data();
    uint32_t fresh_count = 0;
    for (uint32_t j = 0; j < count; ++j) {
      if (j + 1 < count) prefetch(mark_addr + 4 * uint64_t{ids[j + 1]});
      const uint32_t v = ids[j];
      if (v >= n || marks[v] == epoch) continue;
      marks[v] = epoch;
      prefetch(vector_addr + v * stride);
      fresh[fresh_count++] = v;
    }
    l2_sqr_ids(query, fresh, fresh_count, dim_, [this](uint32_t v) { return l0_vector(v); },
               fresh_dists);
    for (uint32_t j = 0; j < fresh_count; ++j) {
      const uint32_t v = fresh[j];
      const float d = fresh_dists[j];
      if (results.size() >= beam && !(worst > d)) continue;

      candidates.emplace_back(d, v);
      std::push_heap(candidates.begin(), candidates.end(), Farther());
      const bool v_alive = !counts_deleted(v);
      if (!v_alive && alive_count < k_alive) continue;
      results.emplace_back(d, v);
      std::push_heap(results.begin(), results.end(), Nearer());
      if (v_alive) ++alive_count;
      if (results.size() > beam) {
        std::pop_heap(results.begin(), results.end(), Nearer());
        if (!counts_deleted(results.back().second) && alive_count > 0) --alive_count;
        results.pop_back();
      }
      worst = results.empty() ? INFINITY : results.front().first;
    }
  }
  return SearchResult(results.begin(), results.end());
}

}  // namespace ghnsw
