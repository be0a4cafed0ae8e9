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
#include "index/exact_knn.h"

namespace quorvane_py {

namespace {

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
          ghnsw::exact_knn(x, n, dim, q + begin * dim, count, kk, idx + begin * kk,
                           dist + begin * kk);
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
