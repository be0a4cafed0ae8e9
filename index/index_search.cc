// Index::search: greedy descent from the entry point through the upper levels and level 0, then
// an ef-bounded best-first search on level 0 that walks through the rows it may not return, and
// for rows stored as codes the re-ranking of the nearest it holds. Reads only the mapping and
// immutable members; all scratch is per thread, so any number of threads may search one index at
// once.
#include <xmmintrin.h>

#include <algorithm>

#include "index/index.h"

namespace ghnsw {
namespace {

using DistId = std::pair<float, uint32_t>;

// Reused by every search on a thread, whatever index it searches. The marks are sized for the
// largest index searched so far and never shrink: each search takes a new epoch, so marks left by
// any earlier search, of this index or another, read as unvisited. (Re-sizing them to each index's
// n cleared the whole array whenever a thread went from one segment to the other, on every query
// over a main and a delta.)
// 16-bit marks halve the array that every visit touches at a random place (it stays in the
// nearer caches for twice as many nodes); the price is a clear of the array every 65,535 searches.
using Mark = uint16_t;

struct QueryScratch {
  std::vector<Mark> marks;
  Mark epoch = 0;
  std::vector<DistId> candidates;  // min-heap on distance
  std::vector<DistId> results;     // max-heap on distance
  std::vector<uint32_t> ids;       // ids of one list scan (valid, or just marked)
  std::vector<float> dists;        // and their distances
  std::vector<uint8_t> prepared;   // what the prepared query needs beyond the query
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

// A vector is read whole as soon as its distance is taken, so every line of it is requested at
// once (the first kVectorLines lines; the processor's own stream detection covers longer ones).
// Asking for the first line only left the rest to be fetched one miss at a time.
constexpr uint64_t kVectorLines = 8;
inline void prefetch_lines(uintptr_t addr, uint64_t lines) {
#pragma GCC unroll 8
  for (uint64_t l = 0; l < kVectorLines; ++l) {
    if (l < lines) prefetch(addr + 64 * l);
  }
}
inline uint64_t vector_lines(uint64_t row_bytes) {
  return std::min<uint64_t>(kVectorLines, (row_bytes + 63) / 64);
}

}  // namespace

Index::NeighborList Index::upper_neighbors(uint32_t v, int l) const {
  const uint64_t slot = static_cast<uint64_t>(upper_base_[v]) + static_cast<uint64_t>(l) - 1;
  if (levels_[v] < l || slot >= upper_total_) return {nullptr, 0};
  const auto m = static_cast<uint32_t>(params_.M);
  return {up_nbr_ + slot * m, std::min<uint32_t>(up_deg_[slot], m)};
}

bool Index::greedy_scan(PreparedQuery query, NeighborList list, Scan& scan, uint32_t* cur,
                        float* d_cur) const {
  const uintptr_t vectors = reinterpret_cast<uintptr_t>(l0_block_) + l0_vec_off_;
  const uint64_t lines = vector_lines(codec_.row_bytes());
  uint32_t valid = 0;
  for (uint32_t j = 0; j < list.count; ++j) {
    const uint32_t v = list.ids[j];
    if (v >= n_) continue;
    prefetch_lines(vectors + v * l0_stride_, lines);
    scan.ids[valid++] = v;
  }
  scan.count = valid;
  codec_.distances(query, scan.ids, valid, [this](uint32_t v) { return l0_row(v); }, scan.dists);
  bool changed = false;
  for (uint32_t j = 0; j < valid; ++j) {
    if (scan.dists[j] < *d_cur) {
      *cur = scan.ids[j];
      *d_cur = scan.dists[j];
      changed = true;
    }
  }
  return changed;
}

SearchResult Index::search(const float* values, int32_t k, uint32_t ef,
                           const uint8_t* excluded) const {
  const uint32_t beam = std::max({ef, k > 0 ? static_cast<uint32_t>(k) : 0u, 1u});

  QueryScratch& s = t_scratch;
  if (s.marks.size() < n_) {
    s.marks.assign(n_, 0);
    s.epoch = 1;
  } else if (++s.epoch == 0) {
    std::fill(s.marks.begin(), s.marks.end(), 0);
    s.epoch = 1;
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
  // Room for the longest list (counts are clamped to these capacities), so that the scans below
  // need no size checks; passed down, because each access to the thread's scratch costs a call
  // when the code runs inside a shared library.
  // (Upper counts are 16-bit and clamped to M.)
  const uint32_t upper_room = params_.M > 0 ? std::min<uint32_t>(params_.M, UINT16_MAX) : 0;
  const uint32_t list_room = std::max(max_m0_, upper_room);
  if (s.ids.size() < list_room) {
    s.ids.resize(list_room);
    s.dists.resize(list_room);
  }
  Scan scan{s.ids.data(), s.dists.data(), 0};
  const PreparedQuery query = codec_.prepare(values, s.prepared);

  // Descent: no visit marks and no deleted test, so deleted nodes serve as stepping stones.
  uint32_t cur = entry_point_;
  float d_cur = codec_.distance(query, l0_row(cur));
  // Each level repeats full scans of the current node's list until one changes nothing.
  for (int32_t level = max_level_; level >= 1; --level) {
    while (greedy_scan(query, upper_neighbors(cur, level), scan, &cur, &d_cur)) continue;
  }
  // The last of these scans is of cur's level-0 list, which the beam expands first.
  while (greedy_scan(query, l0_neighbors(cur), scan, &cur, &d_cur)) continue;

  // Beam search. Rows that may not be returned (deleted, or excluded) are walked through like any
  // other but never held: the result heap holds returnable rows only, and the walk goes on until
  // it holds `beam` of them and no candidate is nearer than the farthest held.
  Mark* const marks = s.marks.data();
  const Mark epoch = s.epoch;
  // Locals: stores through the marks and heaps would otherwise force reloads of the members.
  const uint64_t n = n_;
  const uint64_t stride = l0_stride_;
  const uintptr_t mark_addr = reinterpret_cast<uintptr_t>(marks);
  const uintptr_t vector_addr = reinterpret_cast<uintptr_t>(l0_block_) + l0_vec_off_;
  const uint64_t lines = vector_lines(codec_.row_bytes());
  const auto returnable = [this, excluded](uint32_t v) {
    return !is_deleted(v) && (excluded == nullptr || excluded[v] == 0);
  };
  candidates.emplace_back(d_cur, cur);
  if (returnable(cur)) results.emplace_back(d_cur, cur);
  marks[cur] = epoch;
  float worst = d_cur;  // the farthest held distance; looked at only once `beam` are held
  bool first = true;

  while (!candidates.empty()) {
    const DistId nearest = candidates.front();
    if (results.size() >= beam && nearest.first > worst) break;
    std::pop_heap(candidates.begin(), candidates.end(), Farther());
    candidates.pop_back();

    const uintptr_t list_addr =
        reinterpret_cast<uintptr_t>(l0_record(nearest.second) + l0_nbr_off_);
    prefetch_lines(list_addr, 2);
    // The nearest remaining candidate is usually the next one expanded (unless this list brings a
    // nearer one): its list is requested now, a whole expansion ahead of its use.
    if (!candidates.empty()) {
      prefetch_lines(
          reinterpret_cast<uintptr_t>(l0_record(candidates.front().second) + l0_nbr_off_), 2);
    }
    // Marks first (prefetching the next id's mark, and the vector of each node marked), then the
    // distances of the marked nodes, several at a time, then the heap updates in list order: the
    // visits and the order in which distances are weighed are those of a single pass.
    uint32_t* const fresh = scan.ids;
    float* const fresh_dists = scan.dists;
    uint32_t fresh_count = 0;
    if (first) {
      // The first candidate is cur, whose list the descent has just scanned: the ids it took
      // (those below n, in list order) and their distances are still in `scan`, so keeping the
      // unmarked ones, in place, gives the fresh nodes with their distances, computed once.
      first = false;
      for (uint32_t j = 0; j < scan.count; ++j) {
        const uint32_t v = scan.ids[j];
        if (marks[v] == epoch) continue;
        marks[v] = epoch;
        fresh_dists[fresh_count] = scan.dists[j];
        fresh[fresh_count++] = v;
      }
    } else {
      const auto [ids, count] = l0_neighbors(nearest.second);
      for (uint32_t j = 0; j < count; ++j) {
        if (j + 1 < count) prefetch(mark_addr + sizeof(Mark) * uint64_t{ids[j + 1]});
        const uint32_t v = ids[j];
        if (v >= n || marks[v] == epoch) continue;
        marks[v] = epoch;
        prefetch_lines(vector_addr + v * stride, lines);
        fresh[fresh_count++] = v;
      }
      codec_.distances(query, fresh, fresh_count, [this](uint32_t v) { return l0_row(v); },
                       fresh_dists);
    }
    for (uint32_t j = 0; j < fresh_count; ++j) {
      const uint32_t v = fresh[j];
      const float d = fresh_dists[j];
      if (results.size() >= beam && !(worst > d)) continue;

      candidates.emplace_back(d, v);
      std::push_heap(candidates.begin(), candidates.end(), Farther());
      if (!returnable(v)) continue;
      results.emplace_back(d, v);
      std::push_heap(results.begin(), results.end(), Nearer());
      if (results.size() > beam) {
        std::pop_heap(results.begin(), results.end(), Nearer());
        results.pop_back();
      }
      worst = results.front().first;
    }
  }
  SearchResult held(results.begin(), results.end());
  if (rerank_rows_ != nullptr) rerank(values, held, rerank_count(k, beam));
  return held;
}

uint64_t Index::rerank_count(int32_t k, uint32_t beam) {
  const uint64_t want = k > 0 ? static_cast<uint64_t>(k) : 1;
  return std::max<uint64_t>({kRerankFloor, kRerankPerResult * want, beam / kRerankBeamShare});
}

void Index::rerank(const float* query, SearchResult& results, uint64_t keep) const {
  if (results.size() > keep) {  // the nearest `keep` by code distance (ties to the lower node)
    std::nth_element(results.begin(), results.begin() + keep, results.end());
    results.resize(keep);
  }
  const uint64_t row_bytes = sizeof(float) * dim_;
  const uint64_t lines = vector_lines(row_bytes);
  for (const DistId& held : results) {
    prefetch_lines(reinterpret_cast<uintptr_t>(exact_row(held.second)), lines);
  }
  constexpr std::size_t kChunk = 16;
  uint32_t ids[kChunk];
  float exact[kChunk];
  for (std::size_t j = 0; j < results.size(); j += kChunk) {
    const std::size_t chunk = std::min(kChunk, results.size() - j);
    for (std::size_t t = 0; t < chunk; ++t) ids[t] = results[j + t].second;
    codec_.exact_distances(query, ids, chunk, [this](uint32_t v) { return exact_row(v); }, exact);
    for (std::size_t t = 0; t < chunk; ++t) results[j + t].first = exact[t];
  }
}

}  // namespace ghnsw
