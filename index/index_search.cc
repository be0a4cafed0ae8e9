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
};

thread_local QueryScratch t_scratch;

// Heap orders compare distances only.
bool farther(const DistId& a, const DistId& b) { return a.first > b.first; }
bool nearer(const DistId& a, const DistId& b) { return a.first < b.first; }

// PREFETCHT2: the data is needed soon, but keeping it out of L1 avoids evicting the query and the
// heaps.
inline void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T2); }

// Distance the greedy scans look ahead when prefetching vectors.
constexpr uint32_t kScanLookahead = 4;

}  // namespace

const uint32_t* Index::upper_neighbors(uint32_t v, int l, uint32_t* count) const {
  const uint64_t slot = static_cast<uint64_t>(map_upper_base_[v]) + static_cast<uint64_t>(l) - 1;
  if (map_levels_[v] < l || slot >= map_upper_total_) {
    *count = 0;
    return nullptr;
  }
  const auto m = static_cast<uint32_t>(params_.M);
  *count = std::min<uint32_t>(map_up_deg_[slot], m);
  return map_up_nbr_ + slot * m;
}

bool Index::greedy_scan(const float* query, const uint32_t* ids, uint32_t count, uint32_t* cur,
                        float* d_cur) const {
  bool changed = false;
  for (uint32_t j = 0; j < count; ++j) {
    if (j + kScanLookahead < count && ids[j + kScanLookahead] < n_) {
      prefetch(l0_vector(ids[j + kScanLookahead]));
    }
    const uint32_t v = ids[j];
    if (v >= n_) continue;
    const float d = dist_(query, l0_vector(v), dim_);
    if (d < *d_cur) {
      *cur = v;
      *d_cur = d;
      changed = true;
    }
  }
  return changed;
}

SearchResult Index::search(const float* query, int32_t k, uint32_t ef) const {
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
  uint32_t count = 0;
  for (int32_t level = max_level_; level >= 1; --level) {
    const uint32_t* ids = upper_neighbors(cur, level, &count);
    while (greedy_scan(query, ids, count, &cur, &d_cur)) ids = upper_neighbors(cur, level, &count);
  }
  for (const uint32_t* ids = l0_neighbors(cur, &count);
       greedy_scan(query, ids, count, &cur, &d_cur);) {
    ids = l0_neighbors(cur, &count);
  }

  // Beam search. Until k alive results are held, deleted nodes are traversed but kept out of the
  // results; after that they compete for places like any other node.
  uint32_t* const marks = s.marks.data();
  const uint32_t epoch = s.epoch;
  candidates.emplace_back(d_cur, cur);
  results.emplace_back(d_cur, cur);
  uint32_t alive_count = is_deleted(cur) ? 0 : 1;
  marks[cur] = epoch;
  float worst = d_cur;

  while (!candidates.empty()) {
    const DistId nearest = candidates.front();
    if (alive_count >= k_alive && results.size() >= beam && nearest.first > worst) break;
    std::pop_heap(candidates.begin(), candidates.end(), farther);
    candidates.pop_back();

    const uint8_t* const list_start = l0_record(nearest.second) + l0_nbr_off_;
    prefetch(list_start);
    prefetch(list_start + 64);
    const uint32_t* ids = l0_neighbors(nearest.second, &count);
    for (uint32_t j = 0; j < count; ++j) {
      if (j + 1 < count && ids[j + 1] < n_) {
        prefetch(marks + ids[j + 1]);
        prefetch(l0_vector(ids[j + 1]));
      }
      const uint32_t v = ids[j];
      if (v >= n_ || marks[v] == epoch) continue;
      marks[v] = epoch;
      const float d = dist_(query, l0_vector(v), dim_);
      if (results.size() >= beam && !(worst > d)) continue;

      candidates.emplace_back(d, v);
      std::push_heap(candidates.begin(), candidates.end(), farther);
      const bool v_alive = !is_deleted(v);
      if (!v_alive && alive_count < k_alive) continue;
      results.emplace_back(d, v);
      std::push_heap(results.begin(), results.end(), nearer);
      if (v_alive) ++alive_count;
      if (results.size() > beam) {
        std::pop_heap(results.begin(), results.end(), nearer);
        if (!is_deleted(results.back().second) && alive_count > 0) --alive_count;
        results.pop_back();
      }
      worst = results.empty() ? INFINITY : results.front().first;
    }
  }
  return SearchResult(results.begin(), results.end());
}

}  // namespace ghnsw
