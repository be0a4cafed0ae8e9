/*
 * Sums one float term per dimension between a prepared query and rows of int8 codes, either a
 * squared difference (kL2 true) or a plain product (kL2 false), with one set of templates for
 * both. The two public functions choose the form and go through rows_at, which gives groups of
 * four rows to the AVX2 routine when the level allows and the remaining rows to the SSE routine
 * one by one. Both routines consume blocks of eight and then meet in finish, so the tail and the
 * horizontal sum exist once. No state is kept between calls.
 */
#include "index/code_kernels.h"

#include <immintrin.h>

#include <cstring>

namespace ghnsw {
namespace {

// Four codes as four floats (SSE4.1).
inline __m128 codes4(const int8_t* codes) {
  // Going through an int32_t reads exactly four bytes at any alignment, so the last block of a row
  // stays inside it.
  int32_t bytes;
  std::memcpy(&bytes, codes, sizeof(bytes));
  // The widening keeps the sign: byte 0xFF becomes -1 and then -1.0f.
  return _mm_cvtepi32_ps(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(bytes)));
}

// The terms of four dimensions starting at i.
template <bool kL2>
inline __m128 terms4(const float* q, const float* scale, const int8_t* codes, std::size_t i) {
  const __m128 c = codes4(codes + i);
  if constexpr (kL2) {
    const __m128 t = _mm_sub_ps(_mm_loadu_ps(q + i), _mm_mul_ps(_mm_loadu_ps(scale + i), c));
    return _mm_mul_ps(t, t);
  } else {
    return _mm_mul_ps(_mm_loadu_ps(q + i), c);
  }
}

// Scalar twin of terms4 for the tail, with the same separate product, difference and square.
template <bool kL2>
inline float term(const float* q, const float* scale, const int8_t* codes, std::size_t i) {
  const auto c = static_cast<float>(codes[i]);
  if constexpr (kL2) {
    const float t = q[i] - scale[i] * c;
    return t * t;
  } else {
    return q[i] * c;
  }
}

// Given A (already A + B) and the position where the blocks of eight ended: one more block of
// four into A, the pairwise horizontal sum, the tail terms in order.
template <bool kL2>
inline float finish(__m128 acc, const float* q, const float* scale, const int8_t* codes,
                    std::size_t i, std::size_t n) {
  // At most seven values remain here, so one block of four is enough. With n = 15, i arrives as 8,
  // this block takes 8 to 11, and the loop below adds 12, 13 and 14.
  if (i + 4 <= n) {
    acc = _mm_add_ps(acc, terms4<kL2>(q, scale, codes, i));
    i += 4;
  }
  // For acc = (1, 2, 3, 4), odd is (2, 2, 4, 4) and pairs is (3, 4, 7, 8); high brings the 7 down
  // to lane 0, and s = 3 + 7 = 10.
  const __m128 odd = _mm_movehdup_ps(acc);
  const __m128 pairs = _mm_add_ps(acc, odd);
  const __m128 high = _mm_movehl_ps(odd, pairs);
  float s = _mm_cvtss_f32(_mm_add_ss(pairs, high));
  for (; i < n; ++i) s += term<kL2>(q, scale, codes, i);
  return s;
}

template <bool kL2>
float one_row_sse(const float* q, const float* scale, const int8_t* codes, std::size_t n) {
  __m128 acc_a = _mm_setzero_ps();
  __m128 acc_b = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    acc_a = _mm_add_ps(acc_a, terms4<kL2>(q, scale, codes, i));
    acc_b = _mm_add_ps(acc_b, terms4<kL2>(q, scale, codes, i + 4));
  }
  return finish<kL2>(_mm_add_ps(acc_a, acc_b), q, scale, codes, i, n);
}

template <bool kL2>
__attribute__((target("avx2"))) inline __m256 terms8_avx2(__m256 vq, __m256 vs,
                                                          const int8_t* codes) {
  // Loads only eight bytes into the low half, matching the eight codes the loop bound guarantees.
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes));
  const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
  if constexpr (kL2) {
    const __m256 t = _mm256_sub_ps(vq, _mm256_mul_ps(vs, c));
    return _mm256_mul_ps(t, t);
  } else {
    return _mm256_mul_ps(vq, c);
  }
}

// Four rows at once with AVX2; each 256-bit accumulator holds (A | B) of one row.
template <bool kL2>
__attribute__((target("avx2"))) void four_rows_avx2(const float* q, const float* scale,
                                                    const int8_t* const* rows, std::size_t n,
                                                    float* out) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 vq = _mm256_loadu_ps(q + i);
    // scale is null for the inner product, so it may be read only when kL2 is true.
    const __m256 vs = kL2 ? _mm256_loadu_ps(scale + i) : _mm256_setzero_ps();
    acc0 = _mm256_add_ps(acc0, terms8_avx2<kL2>(vq, vs, rows[0] + i));
    acc1 = _mm256_add_ps(acc1, terms8_avx2<kL2>(vq, vs, rows[1] + i));
    acc2 = _mm256_add_ps(acc2, terms8_avx2<kL2>(vq, vs, rows[2] + i));
    acc3 = _mm256_add_ps(acc3, terms8_avx2<kL2>(vq, vs, rows[3] + i));
  }
  const __m256 accs[4] = {acc0, acc1, acc2, acc3};
  for (int j = 0; j < 4; ++j) {
    // Folding the high half onto the low half is the same A + B that one_row_sse performs, so
    // finish continues from equal values.
    const __m128 a_plus_b =
        _mm_add_ps(_mm256_castps256_ps128(accs[j]), _mm256_extractf128_ps(accs[j], 1));
    out[j] = finish<kL2>(a_plus_b, q, scale, rows[j], i, n);
  }
}

template <bool kL2>
void rows_at(const float* q, const float* scale, const int8_t* const* rows, std::size_t count,
             std::size_t n, float* out, SimdLevel level) {
  // j carries over between the loops: with count = 10, AVX2 fills out[0] to out[7] and the SSE
  // loop fills out[8] and out[9].
  std::size_t j = 0;
  if (level == SimdLevel::kAvx2) {
    for (; j + 4 <= count; j += 4) four_rows_avx2<kL2>(q, scale, rows + j, n, out + j);
  }
  for (; j < count; ++j) out[j] = one_row_sse<kL2>(q, scale, rows[j], n);
}

}  // namespace

void code_l2_rows(const float* v, const float* scale, const int8_t* const* rows,
                  std::size_t count, std::size_t n, float* out, SimdLevel level) {
  rows_at<true>(v, scale, rows, count, n, out, level);
}

void code_dot_rows(const float* w, const int8_t* const* rows, std::size_t count, std::size_t n,
                   float* out, SimdLevel level) {
  rows_at<false>(w, nullptr, rows, count, n, out, level);
}

}  // namespace ghnsw
