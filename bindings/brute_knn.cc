// brute_knn_batch: exact k-NN of every row of Q among the rows of X, in parallel over queries.
// Ground truth for recall: ties in distance are broken by the smaller row number.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bindings/conversions.h"
#include "bindings/registrations.h"
#include "index/distance.h"

namespace quorvane_py {

namespace {

using Pair = std::pair<float, int32_t>;  // (distance, row), ordered lexicographically

// Queries of one thread are scanned in groups over blocks of rows that stay in cache, so X is
// read from memory once per group instead of once per query (at 100,000 x 128 a single query
// streams 51 MB). Each query still meets the rows in increasing order, so its heap, and the
// answer, are those of a plain scan.
constexpr int64_t kQueryGroup = 8;
constexpr uint64_t kBlockBytes = 256 * 1024;
constexpr uint64_t kRowsPerCall = 4;  // rows per multi-row kernel call

// The kk smallest (distance, row) pairs of one query; an equal distance never displaces the top.
class NearestRows {
 public:
  explicit NearestRows(uint64_t kk) : kk_(kk) { heap_.reserve(kk); }

  void offer(float d, uint64_t row) {
    if (heap_.size() < kk_) {
      heap_.emplace_back(d, static_cast<int32_t>(row));
      std::push_heap(heap_.begin(), heap_.end());
    } else if (d < heap_.front().first) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = Pair(d, static_cast<int32_t>(row));
      std::push_heap(heap_.begin(), heap_.end());
    }
  }

  // Writes the pairs ascending and empties the heap.
  void drain(int32_t* out_idx, float* out_dist) {
    for (uint64_t pos = heap_.size(); pos-- > 0;) {
      std::pop_heap(heap_.begin(), heap_.end());
      out_idx[pos] = heap_.back().second;
      out_dist[pos] = heap_.back().first;
      heap_.pop_back();
    }
  }

 private:
  uint64_t kk_;
  std::vector<Pair> heap_;
};

void scan_block(const float* q, const float* x, uint64_t dim, uint64_t first, uint64_t end,
                NearestRows& nearest) {
  const float* rows[kRowsPerCall];
  float dist[kRowsPerCall];
  for (uint64_t j = first; j < end; j += kRowsPerCall) {
    const uint64_t count = std::min(kRowsPerCall, end - j);
    for (uint64_t t = 0; t < count; ++t) rows[t] = x + (j + t) * dim;
    ghnsw::l2_sqr_rows(q, rows, count, dim, dist);
    for (uint64_t t = 0; t < count; ++t) nearest.offer(dist[t], j + t);
  }
}

// Queries [begin, end) of one thread.
void knn_queries(const float* x, uint64_t n, uint64_t dim, const float* q, int64_t begin,
                 int64_t end, uint64_t kk, int32_t* out_idx, float* out_dist) {
  const uint64_t block_rows = std::max<uint64_t>(kRowsPerCall, kBlockBytes / (4 * dim + 1));
  for (int64_t group = begin; group < end; group += kQueryGroup) {
    const int64_t group_end = std::min(end, group + kQueryGroup);
    std::vector<NearestRows> nearest(group_end - group, NearestRows(kk));
    for (uint64_t first = 0; first < n; first += block_rows) {
      const uint64_t last = std::min(n, first + block_rows);
      for (int64_t i = group; i < group_end; ++i) {
        scan_block(q + i * dim, x, dim, first, last, nearest[i - group]);
      }
    }
    for (int64_t i = group; i < group_end; ++i) {
      nearest[i - group].drain(out_idx + i * kk, out_dist + i * kk);
    }
  }
}

py::tuple brute_knn_batch(const Float32Array& X, const Float32Array& Q, uint64_t k,
                          int32_t n_jobs) {
  if (X.ndim() != 2 || Q.ndim() != 2) throw std::runtime_error("X and Q must be 2-D float32");
  if (X.shape(1) != Q.shape(1)) throw std::runtime_error("Dim mismatch between X and Q");
  if (k == 0) throw std::runtime_error("k must be \u2265 1");

  const uint64_t n = static_cast<uint64_t>(X.shape(0));
  const uint64_t dim = static_cast<uint64_t>(X.shape(1));
  const int64_t nq = Q.shape(0);
  const uint64_t kk = std::min<uint64_t>(k, n);
  py::array_t<int32_t> indices({static_cast<py::ssize_t>(nq), static_cast<py::ssize_t>(kk)});
  py::array_t<float> distances({static_cast<py::ssize_t>(nq), static_cast<py::ssize_t>(kk)});
  const float* x = X.data();
  const float* q = Q.data();
  int32_t* idx = indices.mutable_data();
  float* dist = distances.mutable_data();

  // More threads than processors or queries gain nothing, and tens of thousands of them exhaust
  // the runtime (it aborts the process), so a positive n_jobs is capped; results do not depend on it.
  const int previous_threads = omp_get_max_threads();
  if (n_jobs > 0) {
    omp_set_num_threads(static_cast<int>(
        std::max<int64_t>(1, std::min<int64_t>({n_jobs, omp_get_num_procs(), nq}))));
  }
  {
    py::gil_scoped_release release;
    if (kk > 0) {
      // An exception must not leave the parallel region: keep the first one and rethrow after.
      std::exception_ptr failure;
#pragma omp parallel
      {
        // Static contiguous ranges: the first nq % T threads take one query more.
        const int64_t threads = omp_get_num_threads();
        const int64_t t = omp_get_thread_num();
        const int64_t chunk = nq / threads;
        const int64_t extra = nq % threads;
        const int64_t begin = t < extra ? t * (chunk + 1) : t * chunk + extra;
        const int64_t count = t < extra ? chunk + 1 : chunk;
        try {
          knn_queries(x, n, dim, q, begin, begin + count, kk, idx, dist);
        } catch (...) {
#pragma omp critical(quorvane_brute_knn_failure)
          if (!failure) failure = std::current_exception();
        }
      }
      if (failure) {
        if (n_jobs > 0) omp_set_num_threads(previous_threads);
        std::rethrow_exception(failure);
      }
    }
  }
  if (n_jobs > 0) omp_set_num_threads(previous_threads);
  return py::make_tuple(std::move(indices), std::move(distances));
}

}  // namespace

void register_brute_knn(py::module_& m) {
  m.def("brute_knn_batch", &brute_knn_batch, py::arg("X"), py::arg("Q"), py::arg("k"),
        py::arg("n_jobs") = -1);
}

}  // namespace quorvane_py
