// Exact k nearest rows under the squared-L2 kernel (distance.h), for a range of queries on one
// thread: the work of each thread of brute_knn_batch.
//
// The answer is defined by the plain scan: for each query, offer (l2_sqr(query, row j), j) for
// j = 0, 1, ..., n-1 to a max-heap of at most kk pairs ordered by (distance, row), where a pair
// enters a full heap only if its distance is strictly below the top's. exact_knn returns exactly
// that, bit for bit, NaN and infinite inputs included, but computes the kernel only for rows that
// might change the heap: a float32 matrix product (FMA and wide registers where the processor has
// them) gives every row a lower bound on its kernel distance, with a proven error margin, and a row
// whose bound already exceeds the heap's top is skipped, which is what the plain scan would have
// done with it. Rows reach the heap in increasing order, so even the order of equal distances
// and of NaN distances is the plain scan's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ghnsw {

// The registers of the matrix product: the widest the processor has (kBest), or a named one for
// tests; a set the processor lacks falls back to the next narrower one, down to SSE.
enum class FilterIsa { kBest, kAvx512, kAvx2, kSse };

// x: n rows of dim floats; q: nq rows of dim floats; kk <= n. Writes nq rows of kk entries to idx
// and dist, each ascending by (distance, row). Throws std::bad_alloc only.
void exact_knn(const float* x, std::size_t n, std::size_t dim, const float* q, std::size_t nq,
               std::size_t kk, int32_t* idx, float* dist, FilterIsa isa = FilterIsa::kBest);

}  // namespace ghnsw
