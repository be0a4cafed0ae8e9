#include "index/distance.h"

#include <pmmintrin.h>  // SSE3: _mm_movehdup_ps
#include <xmmintrin.h>

namespace ghnsw {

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
  acc_a = _mm_add_ps(acc_a, acc_b);
  if (i + 4 <= n) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    acc_a = _mm_add_ps(acc_a, _mm_mul_ps(d, d));
    i += 4;
  }
  // (A0 + A1) + (A2 + A3): movehdup gives (A1, A1, A3, A3), so lanes 0 and 2 of the sum hold the
  // two pair sums.
  const __m128 odd = _mm_movehdup_ps(acc_a);
  const __m128 pairs = _mm_add_ps(acc_a, odd);
  const __m128 high = _mm_movehl_ps(odd, pairs);
  float s = _mm_cvtss_f32(_mm_add_ss(pairs, high));
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float inner_product(const float* a, const float* b, std::size_t n) {
  __m128 acc = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, acc);
  float s = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace ghnsw
