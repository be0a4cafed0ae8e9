// The int8 walk kernels: distances from a prepared float32 query straight to int8 codes, without
// decoding the codes to a row first.
//
// For the quantiser of index/scalar_quantiser.h a code c of dimension d stands for
// offset[d] + scale[d] * c. Under squared L2 the query is prepared as v = query - offset, and the
// kernel sums (v[d] - scale[d] * c[d])^2; under the inner product it is prepared as
// w = query * scale (and the constant dot(query, offset) kept aside), and the kernel sums
// w[d] * c[d]. Each term is float32 arithmetic (a product, a difference, a square; no fused
// multiply-add), and the terms are summed in the order of the squared-L2 kernel (index/distance.h):
// two 4-lane accumulators A and B over blocks of eight, A += B, one more block of four into A,
// (A0 + A1) + (A2 + A3), then the last 0..3 terms in order. With AVX2 (chosen at run time) one
// 8-lane register is A | B, so every lane receives the same values in the same order: the sums
// are bit for bit those of the SSE code. Functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/distance.h"

namespace ghnsw {

// out[j] = sum over d < n of (v[d] - scale[d] * rows[j][d])^2, for j < count.
void code_l2_rows(const float* v, const float* scale, const int8_t* const* rows,
                  std::size_t count, std::size_t n, float* out, SimdLevel level);
// out[j] = sum over d < n of w[d] * rows[j][d], for j < count.
void code_dot_rows(const float* w, const int8_t* const* rows, std::size_t count, std::size_t n,
                   float* out, SimdLevel level);

}  // namespace ghnsw
