// The two float32 distance kernels. Every distance in the system goes through one of them, and
// their summation order is fixed so that results (and therefore ties in every k-NN answer) are
// identical bit for bit on every x86-64-v2 machine.
//
// Squared L2: two 4-lane accumulators A and B over blocks of eight (A takes d[i..i+3]^2, B takes
// d[i+4..i+7]^2); then A += B; one more block of four into A if at least four values remain;
// s = (A0 + A1) + (A2 + A3); the last 0..3 squares are added to s in order.
//
// Inner product: one 4-lane accumulator P over blocks of four; s = ((P0 + P1) + P2) + P3; the
// last 0..3 products are added to s in order.
//
// Every operation is a float32 operation on its own (no wider accumulator, no fused multiply-add).
// Both functions are pure, thread-safe and take unaligned pointers to n floats each.
#pragma once

#include <cstddef>

namespace ghnsw {

using DistanceFn = float (*)(const float*, const float*, std::size_t);

float l2_sqr(const float* a, const float* b, std::size_t n);
float inner_product(const float* a, const float* b, std::size_t n);

}  // namespace ghnsw
