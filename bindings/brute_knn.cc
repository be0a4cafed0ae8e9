// brute_knn_batch: exact k-NN of every row of Q among the rows of X, in parallel over queries.
// Ground truth for recall: ties in distance are broken by the smaller row number.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <queue>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bindings/conversions.h"
#include "bindings/registrations.h"
#include "index/distance.h"

namespace quorvane_py {

namespace {

using Pair = std::pair<float, int32_t>;  // (distance, row), ordered lexicographically

// Keeps the kk smallest (distance, row) pairs of one query and writes them ascending.
void knn_one_query(const float* x, uint64_t n, uint64_t dim, const float* q, uint64_t kk,
                   int32_t* out_idx, float* out_dist) {
  std::vector<Pair> storage;
  storage.reserve(kk);
  std::priority_queue<Pair> heap(std::less<Pair>(), std::move(storage));
  for (uint64_t j = 0; j < n; ++j) {
    const float d = ghnsw::l2_sqr(q, x + j * dim, dim);
    if (heap.size() < kk) {
      heap.emplace(d, static_cast<int32_t>(j));
    } else if (d < heap.top().first) {  // an equal distance never displaces the top
      heap.pop();
      heap.emplace(d, static_cast<int32_t>(j));
    }
  }
  for (uint64_t pos = kk; pos-- > 0;) {
    out_idx[pos] = heap.top().second;
    out_dist[pos] = heap.top().first;
    heap.pop();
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

  const int previous_threads = omp_get_max_threads();
  if (n_jobs > 0) omp_set_num_threads(n_jobs);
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
          for (int64_t i = begin; i < begin + count; ++i) {
            knn_one_query(x, n, dim, q + i * dim, kk, idx + i * kk, dist + i * kk);
          }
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
