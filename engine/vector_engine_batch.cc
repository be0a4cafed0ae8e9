// VectorEngine: the batch operations: whole arrays in, (id, distance) pairs out, on several
// threads; search among an allow-list of ids; rows by id; counts.
//
// Every batch operation takes one snapshot (current_snapshot()) at its start and reads the
// segments through it alone, so each call answers from one state of the collection.
//
// Search among an allow-list (engine/allowed_ids.h, which keeps the nodes it admits of each
// segment, so that searching with the same list again costs no lookups). Rows outside the list
// are walked through as deleted rows are, so the graph stays connected whatever the list. The
// walk's cost grows as the list shrinks: with a fraction s of the rows allowed, it must look at
// about ef / s rows to hold ef allowed ones, and about M distances are computed per row it
// expands, so roughly M * ef / s distances per query. An exact scan of the allowed rows costs
// s * n distances, so it is cheaper once s * n <= M * ef / s, that is once
// allowed^2 <= M * ef * n. The exact scan is taken then, and always when 1% of the rows or fewer
// are allowed, where a walk would mostly pass through rows it may not return. A walk that falls
// short is finished by the exact scan as every search is (engine/nearest_rows.h).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/allowed_ids.h"
#include "engine/nearest_rows.h"
#include "engine/vector_engine.h"
#include "fs/io.h"

namespace ghnsw_mgr {

namespace {

bool returnable(const ghnsw::Index& segment, const uint8_t* skip, uint64_t node) {
  return node < segment.n() && !segment.is_deleted(node) && (skip == nullptr || skip[node] == 0);
}

// The first k of `candidates` (sorted by nearest_rows) to query `q`'s places in `result`.
void store_nearest(const std::vector<Candidate>& candidates, uint64_t q, BatchNeighbors& result) {
  const uint64_t found = std::min<uint64_t>(result.k, candidates.size());
  for (uint64_t j = 0; j < found; ++j) {
    result.ids[q * result.k + j] = *candidates[j].second;
    result.distances[q * result.k + j] = candidates[j].first;
  }
  result.found[q] = static_cast<uint32_t>(found);
}

BatchNeighbors empty_result(uint64_t count, int32_t k) {
  if (k < 1) throw std::invalid_argument("search_batch: k must be at least 1");
  BatchNeighbors result;
  result.k = static_cast<uint64_t>(k);
  result.ids.resize(count * result.k);
  result.distances.assign(count * result.k, std::numeric_limits<float>::infinity());
  result.found.assign(count, 0);
  return result;
}

// Runs work(i) for i < count on min(threads, count) threads (all cores when threads < 1),
// handing out queries one at a time. The first exception is rethrown once all have stopped.
template <typename Work>
void run_parallel(uint64_t count, int32_t threads, const Work& work) {
  uint64_t workers = threads > 0 ? static_cast<uint64_t>(threads)
                                 : std::max(1u, std::thread::hardware_concurrency());
  workers = std::min(workers, count);
  std::atomic<uint64_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto run = [&] {
    try {
      for (uint64_t i = next++; i < count; i = next++) work(i);
    } catch (...) {
      const std::lock_guard<std::mutex> guard(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = count;  // the others stop after their current query
    }
  };
  if (workers <= 1) {
    run();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (uint64_t t = 1; t < workers; ++t) pool.emplace_back(run);
    run();
    for (std::thread& thread : pool) thread.join();
  }
  if (failure) std::rethrow_exception(failure);
}

bool scan_exactly(uint64_t allowed, uint64_t rows, int32_t M, int32_t ef) {
  if (allowed * 100 <= rows) return true;
  const double walk_cost = static_cast<double>(std::max(M, 1)) * std::max(ef, 1);
  return static_cast<double>(allowed) * static_cast<double>(allowed) <=
         walk_cost * static_cast<double>(rows);
}

// Where a row lies: its segment (null for no row) and node.
struct RowPlace {
  const ghnsw::Index* segment = nullptr;
  uint32_t node = 0;
};

// The alive row of `id` in `segment`, if any.
RowPlace alive_row(const ghnsw::Index* segment, const uint8_t* hidden, const std::string& id) {
  if (segment == nullptr) return {};
  const auto it = segment->ext_to_node().find(id);
  if (it == segment->ext_to_node().end() || !returnable(*segment, hidden, it->second)) return {};
  return {segment, it->second};
}

// The alive row of `id`, the delta's first: it holds the newer row.
RowPlace newest_alive_row(const Snapshot& s, const std::string& id) {
  const RowPlace row = alive_row(s.delta.index.get(), hidden_delta_rows(s), id);
  return row.segment != nullptr ? row : alive_row(s.main.index.get(), hidden_main_rows(s), id);
}

SegmentCounts count_rows(const ghnsw::Index* segment, const uint8_t* hidden,
                         const std::string& path) {
  SegmentCounts counts;
  if (segment == nullptr) return counts;
  for (uint64_t v = 0; v < segment->n(); ++v) counts.alive += returnable(*segment, hidden, v);
  counts.deleted = segment->n() - counts.alive;
  counts.rerank_bytes = segment->rerank_bytes();
  struct stat st {};
  if (ghnsw::fs::stat(path, &st) == 0) counts.bytes = static_cast<uint64_t>(st.st_size);
  return counts;
}

}  // namespace

BatchNeighbors VectorEngine::search_rows(const float* queries, uint64_t count, int32_t k,
                                         int32_t ef, int32_t threads) {
  std::vector<float> scratch;
  queries = searchable(queries, count, scratch);
  BatchNeighbors result = empty_result(count, k);
  const std::shared_ptr<const Snapshot> snapshot = current_snapshot();
  const SearchableSegments segments = searchable_segments(*snapshot);
  run_parallel(count, threads, [&](uint64_t q) {
    std::vector<Candidate> candidates;
    nearest_rows(segments, queries + q * dim_, k, ef, false, candidates);  // as search() does
    store_nearest(candidates, q, result);
  });
  return result;
}

BatchNeighbors VectorEngine::search_rows_among(const float* queries, uint64_t count, int32_t k,
                                               int32_t ef, int32_t threads,
                                               const AllowedIds& allowed) {
  std::vector<float> scratch;
  queries = searchable(queries, count, scratch);
  BatchNeighbors result = empty_result(count, k);
  const std::shared_ptr<const Snapshot> snapshot = current_snapshot();
  const std::shared_ptr<const AdmittedRows> admitted = allowed.admitted(snapshot);
  if (admitted->alive == 0) return result;

  const ghnsw::Index* const main = snapshot->main.index.get();
  const ghnsw::Index* const delta = snapshot->delta.index.get();
  const ghnsw::Index* any = main != nullptr ? main : delta;
  const uint64_t rows = (main ? main->n() : 0) + (delta ? delta->n() : 0);
  const bool exact = scan_exactly(admitted->alive, rows, any->params().M, ef);
  const SearchableSegments segments = admitted->segments(*snapshot);
  run_parallel(count, threads, [&](uint64_t q) {
    std::vector<Candidate> candidates;
    nearest_rows(segments, queries + q * dim_, k, ef, exact, candidates);
    store_nearest(candidates, q, result);
  });
  return result;
}

uint64_t VectorEngine::rows_of(const std::vector<std::string>& ids, float* out) {
  const std::shared_ptr<const Snapshot> snapshot = current_snapshot();
  for (uint64_t i = 0; i < ids.size(); ++i) {
    const RowPlace row = newest_alive_row(*snapshot, ids[i]);
    if (row.segment == nullptr) return i;
    row.segment->decode_row(row.node, out + i * dim_);
  }
  return ids.size();
}

std::vector<bool> VectorEngine::contains(const std::vector<std::string>& ids) {
  const std::shared_ptr<const Snapshot> snapshot = current_snapshot();
  std::vector<bool> found(ids.size());
  for (uint64_t i = 0; i < ids.size(); ++i) {
    found[i] = newest_alive_row(*snapshot, ids[i]).segment != nullptr;
  }
  return found;
}

VectorEngine::Counts VectorEngine::counts() {
  return counts_of(*current_snapshot());
}

VectorEngine::Counts VectorEngine::counts_of(const Snapshot& snapshot) const {
  return {count_rows(snapshot.main.index.get(), hidden_main_rows(snapshot), main_path_),
          count_rows(snapshot.delta.index.get(), hidden_delta_rows(snapshot), delta_path_)};
}

}  // namespace ghnsw_mgr
