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
// All functions are pure, thread-safe and take unaligned pointers to n floats each.
#pragma once

#include <cstddef>

namespace ghnsw {

float l2_sqr(const float* a, const float* b, std::size_t n);
float inner_product(const float* a, const float* b, std::size_t n);

// The vector instruction sets the multi-row kernels can use, in increasing order.
enum class SimdLevel { kSse, kAvx2 };
// The widest level this processor runs, detected once.
SimdLevel best_simd_level();

// out[j] = l2_sqr(q, rows[j], n) for j < count, bit for bit. One distance is a chain of dependent
// additions, so a single call is bound by the adder's latency; several rows at once keep
// independent chains in flight (with 256-bit registers where the processor has AVX2, chosen at
// run time: lanes 0-3 of one register are A and lanes 4-7 are B, so each lane still receives the
// same values in the same order). Four rows fill both floating-point ports, so more rows per call,
// or 512-bit registers holding two rows each (which need a shuffle per row pair), were no faster.
void l2_sqr_rows(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                 float* out);
// The same with the instruction sets limited to `level` (which the processor must run); tests
// compare every level.
void l2_sqr_rows(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                 float* out, SimdLevel level);

// out[j] = inner_product(q, rows[j], n) for j < count, bit for bit: one accumulator per row, eight
// rows at a time (the rest four, two and one at a time), so that eight independent chains of
// additions are in flight where one call of inner_product has one. With AVX2 (chosen at run time)
// two rows share a 256-bit register, lanes 0-3 one row's accumulator and lanes 4-7 the next
// one's. On 384 values (rows in cache or not) a row took 10-30% longer four rows at a time than
// eight, and over twice as long one at a time; the AVX2 pairs were about 10% faster than eight
// SSE accumulators.
void inner_product_rows(const float* q, const float* const* rows, std::size_t count,
                        std::size_t n, float* out);
// The same with the instruction sets limited to `level`, as for l2_sqr_rows.
void inner_product_rows(const float* q, const float* const* rows, std::size_t count,
                        std::size_t n, float* out, SimdLevel level);

}  // namespace ghnsw
