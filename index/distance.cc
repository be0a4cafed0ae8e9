#include "index/distance.h"

#include <immintrin.h>

namespace ghnsw {

namespace {

// The part of the L2 kernel after the blocks of eight, given A (already A + B) and the position i
// where the blocks of eight ended: one more block of four into A, the pairwise horizontal sum
// (A0 + A1) + (A2 + A3), and the tail squares in order.
inline float l2_finish(__m128 acc, const float* a, const float* b, std::size_t i, std::size_t n) {
  if (i + 4 <= n) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
    i += 4;
  }
  // movehdup gives (A1, A1, A3, A3), so lanes 0 and 2 of the sum hold the two pair sums.
  const __m128 odd = _mm_movehdup_ps(acc);
  const __m128 pairs = _mm_add_ps(acc, odd);
  const __m128 high = _mm_movehl_ps(odd, pairs);
  float s = _mm_cvtss_f32(_mm_add_ss(pairs, high));
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

// One row with AVX2: a 256-bit accumulator holds (A | B).
__attribute__((target("avx2"))) float l2_sqr_avx2(const float* q, const float* row,
                                                  std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(row + i));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  const __m128 a_plus_b = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  return l2_finish(a_plus_b, q, row, i, n);
}

// Four rows at once; each 256-bit accumulator holds (A | B) of one row.
__attribute__((target("avx2"))) void l2_sqr_4rows_avx2(const float* q, const float* const* rows,
                                                       std::size_t n, float* out) {
  const float* r0 = rows[0];
  const float* r1 = rows[1];
  const float* r2 = rows[2];
  const float* r3 = rows[3];
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 vq = _mm256_loadu_ps(q + i);
    const __m256 d0 = _mm256_sub_ps(vq, _mm256_loadu_ps(r0 + i));
    const __m256 d1 = _mm256_sub_ps(vq, _mm256_loadu_ps(r1 + i));
    const __m256 d2 = _mm256_sub_ps(vq, _mm256_loadu_ps(r2 + i));
    const __m256 d3 = _mm256_sub_ps(vq, _mm256_loadu_ps(r3 + i));
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(d0, d0));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(d1, d1));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(d2, d2));
    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(d3, d3));
  }
  const __m256 accs[4] = {acc0, acc1, acc2, acc3};
  for (int j = 0; j < 4; ++j) {
    const __m128 a_plus_b =
        _mm_add_ps(_mm256_castps256_ps128(accs[j]), _mm256_extractf128_ps(accs[j], 1));
    out[j] = l2_finish(a_plus_b, q, rows[j], i, n);
  }
}

// The part of the inner-product kernel after the blocks of four, given one row's accumulator P
// and the position i where the blocks ended: ((P0 + P1) + P2) + P3, then the tail products in
// order.
inline float dot_finish(__m128 acc, const float* a, const float* b, std::size_t i, std::size_t n) {
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, acc);
  float s = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// out[j] = inner_product(q, rows[j], n) for j < R: R independent accumulators, one per row, fed
// from the same load of the query. R = 1 is inner_product itself.
template <std::size_t R>
inline void dot_rows(const float* q, const float* const* rows, std::size_t n, float* out) {
  __m128 acc[R];
  for (__m128& a : acc) a = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 vq = _mm_loadu_ps(q + i);
    for (std::size_t j = 0; j < R; ++j) {
      acc[j] = _mm_add_ps(acc[j], _mm_mul_ps(vq, _mm_loadu_ps(rows[j] + i)));
    }
  }
  for (std::size_t j = 0; j < R; ++j) out[j] = dot_finish(acc[j], q, rows[j], i, n);
}

// Block i of rows r and r + 1 in one 256-bit register, row r's values in lanes 0-3.
__attribute__((target("avx2"))) inline __m256 row_pair(const float* const* rows, std::size_t r,
                                                       std::size_t i) {
  const __m128 low = _mm_loadu_ps(rows[r] + i);
  return _mm256_insertf128_ps(_mm256_castps128_ps256(low), _mm_loadu_ps(rows[r + 1] + i), 1);
}

// Eight rows at once with AVX2: each 256-bit accumulator holds (P of row 2p | P of row 2p + 1),
// and the query's block of four is loaded into both halves, so each half receives the values of
// the 4-lane kernel in the same order.
__attribute__((target("avx2"))) void dot_8rows_avx2(const float* q, const float* const* rows,
                                                    std::size_t n, float* out) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256 vq = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + i));
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(vq, row_pair(rows, 0, i)));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(vq, row_pair(rows, 2, i)));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(vq, row_pair(rows, 4, i)));
    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(vq, row_pair(rows, 6, i)));
  }
  const __m256 accs[4] = {acc0, acc1, acc2, acc3};
  for (std::size_t p = 0; p < 4; ++p) {
    out[2 * p] = dot_finish(_mm256_castps256_ps128(accs[p]), q, rows[2 * p], i, n);
    out[2 * p + 1] = dot_finish(_mm256_extractf128_ps(accs[p], 1), q, rows[2 * p + 1], i, n);
  }
}

SimdLevel detect_simd_level() {
  __builtin_cpu_init();  // this may run before the library's own initialiser
  return __builtin_cpu_supports("avx2") ? SimdLevel::kAvx2 : SimdLevel::kSse;
}

const SimdLevel kBestLevel = detect_simd_level();

}  // namespace

float l2_sqr(const float* a, const float* b, std::size_t n) {
  __m128 acc_a = _mm_setzero_ps();
  __m128 acc_b = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 d0 = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    const __m128 d1 = _mm_sub_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4));
    acc_a = _mm_add_ps(acc_a, _mm_mul_ps(d0, d0));
    acc_b = _mm_add_ps(acc_b, _mm_mul_ps(d1, d1));
  }
  return l2_finish(_mm_add_ps(acc_a, acc_b), a, b, i, n);
}

SimdLevel best_simd_level() { return kBestLevel; }

void l2_sqr_rows(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                 float* out, SimdLevel level) {
  std::size_t j = 0;
  if (level == SimdLevel::kAvx2) {
    for (; j + 4 <= count; j += 4) l2_sqr_4rows_avx2(q, rows + j, n, out + j);
    for (; j < count; ++j) out[j] = l2_sqr_avx2(q, rows[j], n);
  }
  for (; j < count; ++j) out[j] = l2_sqr(q, rows[j], n);
}

void l2_sqr_rows(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                 float* out) {
  l2_sqr_rows(q, rows, count, n, out, best_simd_level());
}

float inner_product(const float* a, const float* b, std::size_t n) {
  float s;
  dot_rows<1>(a, &b, n, &s);
  return s;
}

void inner_product_rows(const float* q, const float* const* rows, std::size_t count,
                        std::size_t n, float* out, SimdLevel level) {
  std::size_t j = 0;
  if (level == SimdLevel::kAvx2) {
    for (; j + 8 <= count; j += 8) dot_8rows_avx2(q, rows + j, n, out + j);
  }
  for (; j + 8 <= count; j += 8) dot_rows<8>(q, rows + j, n, out + j);
  if (j + 4 <= count) {
    dot_rows<4>(q, rows + j, n, out + j);
    j += 4;
  }
  if (j + 2 <= count) {
    dot_rows<2>(q, rows + j, n, out + j);
    j += 2;
  }
  if (j < count) dot_rows<1>(q, rows + j, n, out + j);
}

void inner_product_rows(const float* q, const float* const* rows, std::size_t count,
                        std::size_t n, float* out) {
  inner_product_rows(q, rows, count, n, out, best_simd_level());
}

}  // namespace ghnsw
