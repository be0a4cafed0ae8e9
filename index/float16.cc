/*
 * Converts between float32 and 16-bit half floats, and computes squared-L2 distances from a float
 * query to rows stored as halves. half_l2_rows and halves_to_floats both branch on kHasF16c, a
 * flag set once during static initialisation. The vector paths take eight coordinates at a time
 * and leave the last few to half_l2_finish or from_half. Without F16C, half_l2_rows decodes each
 * row into a buffer and calls the float32 kernel l2_sqr on it.
 */
#include "index/float16.h"

#include <cpuid.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <vector>

#include "index/distance.h"

namespace ghnsw {
namespace {

// F16C read from CPUID leaf 1 (ECX bit 29): not every compiler's __builtin_cpu_supports knows it.
bool detect_f16c() {
  // Needed because this runs during static initialisation, possibly before the data behind
  // __builtin_cpu_supports has been set up.
  __builtin_cpu_init();
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  // AVX2 is required too, since the functions guarded by this flag are compiled for both
  // instruction sets.
  return __builtin_cpu_supports("avx2") && (ecx & bit_F16C) != 0;
}
// Another file's static initialiser that runs earlier reads the zero-initialised value, false, and
// so takes the scalar path.
const bool kHasF16c = detect_f16c();

__attribute__((target("avx2,f16c"))) void halves_to_floats_f16c(const uint16_t* halves,
                                                                 std::size_t n, float* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = from_half(halves[i]);
}

// Eight halves as floats.
__attribute__((target("avx2,f16c"))) inline __m256 halves8(const uint16_t* h) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
}

// The squared-L2 kernel's end (index/distance.cc): one more block of four into A, the pairwise
// horizontal sum, the tail squares in order; on halves.
__attribute__((target("avx2,f16c"))) float half_l2_finish(__m128 acc, const float* q,
                                                         const uint16_t* row, std::size_t i,
                                                         std::size_t n) {
  // Callers stop when fewer than eight coordinates remain, so this block runs at most once and
  // leaves at most three. The 64-bit load reads exactly four halves and so stays inside the row.
  if (i + 4 <= n) {
    const __m128i four = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i));
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(q + i), _mm_cvtph_ps(four));
    acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
    i += 4;
  }
  // For lanes a0..a3 this gives (a0 + a1) + (a2 + a3). Float addition is not associative, so
  // regrouping the sum could change the last bits of the distance.
  const __m128 odd = _mm_movehdup_ps(acc);
  const __m128 pairs = _mm_add_ps(acc, odd);
  const __m128 high = _mm_movehl_ps(odd, pairs);
  float s = _mm_cvtss_f32(_mm_add_ss(pairs, high));
  for (; i < n; ++i) {
    const float d = q[i] - from_half(row[i]);
    s += d * d;
  }
  return s;
}

// One 256-bit accumulator (A | B) per row, as the float32 kernel keeps them.
__attribute__((target("avx2,f16c"))) void half_l2_rows_f16c(const float* q,
                                                           const uint16_t* const* rows,
                                                           std::size_t count, std::size_t n,
                                                           float* out) {
  std::size_t j = 0;
  // Four rows share each load of the query, but every row has its own accumulator, so rows do not
  // affect each other's sums.
  for (; j + 4 <= count; j += 4) {
    const uint16_t* r0 = rows[j];
    const uint16_t* r1 = rows[j + 1];
    const uint16_t* r2 = rows[j + 2];
    const uint16_t* r3 = rows[j + 3];
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 vq = _mm256_loadu_ps(q + i);
      const __m256 d0 = _mm256_sub_ps(vq, halves8(r0 + i));
      const __m256 d1 = _mm256_sub_ps(vq, halves8(r1 + i));
      const __m256 d2 = _mm256_sub_ps(vq, halves8(r2 + i));
      const __m256 d3 = _mm256_sub_ps(vq, halves8(r3 + i));
      acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(d0, d0));
      acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(d1, d1));
      acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(d2, d2));
      acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(d3, d3));
    }
    const __m256 accs[4] = {acc0, acc1, acc2, acc3};
    for (int k = 0; k < 4; ++k) {
      // Folds lanes 4-7 onto lanes 0-3, the four-lane form half_l2_finish expects. For n < 8 the
      // accumulators are still zero and i is 0, so the finish does all the work.
      const __m128 a_plus_b =
          _mm_add_ps(_mm256_castps256_ps128(accs[k]), _mm256_extractf128_ps(accs[k], 1));
      out[j + k] = half_l2_finish(a_plus_b, q, rows[j + k], i, n);
    }
  }
  // The last one to three rows go through the same steps in the same order, so a row's distance
  // does not depend on its place in the batch.
  for (; j < count; ++j) {
    __m256 acc = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + i), halves8(rows[j] + i));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
    }
    const __m128 a_plus_b =
        _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    out[j] = half_l2_finish(a_plus_b, q, rows[j], i, n);
  }
}

}  // namespace

void half_l2_rows(const float* q, const uint16_t* const* rows, std::size_t count, std::size_t n,
                  float* out) {
  if (kHasF16c) return half_l2_rows_f16c(q, rows, count, n, out);
  // One buffer is reused for all rows. Its allocation can throw std::bad_alloc, which the F16C
  // path never does because it allocates nothing.
  std::vector<float> row(n);
  for (std::size_t j = 0; j < count; ++j) {
    halves_to_floats(rows[j], n, row.data());
    out[j] = l2_sqr(q, row.data(), n);
  }
}

uint16_t to_half(float value) {
  // Every NaN becomes the same positive quiet NaN, losing its sign and payload. The clamp below
  // would let NaN through, as both its comparisons are false.
  if (value != value) return 0x7e00;
  constexpr float kMaxHalf = 65504.0f;
  // Infinities and large values saturate, so the result is never infinite: 70000 becomes 65504,
  // stored as 0x7bff.
  value = value > kMaxHalf ? kMaxHalf : (value < -kMaxHalf ? -kMaxHalf : value);
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x38800000u) {
    // A normal half: rebias the exponent (127 -> 15), then round 23 mantissa bits to 10, ties
    // to even; a carry out of the mantissa raises the exponent, as rounding up should.
    const uint32_t rebiased = magnitude - 0x38000000u;
    // The low 13 bits are dropped, and a tie is 0x1000. Adding 0xfff carries only above a tie; the
    // extra 1 for an odd kept bit makes ties carry too. Thus 1 + 2^-11 rounds down to 0x3c00, and
    // 1 + 3 * 2^-11 rounds up to 0x3c02.
    const uint32_t rounded = rebiased + 0xfffu + ((rebiased >> 13) & 1u);
    return static_cast<uint16_t>(sign | (rounded >> 13));
  }
  // Below the smallest normal half: a multiple of 2^-24, rounded to nearest even (the scaling by
  // 2^24 is exact; 1024 * 2^-24 is the smallest normal, whose bits the sum also gives).
  const float units = std::nearbyint(std::bit_cast<float>(magnitude) * 16777216.0f);
  // An input of 1.5 * 2^-24 gives 2 units, hence 0x0002. The sign is added back last, so -0.0
  // becomes 0x8000.
  return static_cast<uint16_t>(sign | static_cast<uint16_t>(units));
}

float from_half(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1fu;
  const uint32_t mantissa = half & 0x3ffu;
  // Zeros and subnormals have no implicit leading one, so the value is mantissa * 2^-24, which a
  // float holds exactly. Or-ing the sign in as a bit preserves -0.0.
  if (exponent == 0) {
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(magnitude));
  }
  // A zero mantissa gives infinity; any other gives NaN with its payload moved to the top of the
  // float's mantissa.
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  // 112 is the difference of the exponent biases, 127 - 15. For 0x3c00 the exponent 15 becomes
  // 127, which is 1.0.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

void halves_to_floats(const uint16_t* halves, std::size_t n, float* out) {
  if (kHasF16c) return halves_to_floats_f16c(halves, n, out);
  for (std::size_t i = 0; i < n; ++i) out[i] = from_half(halves[i]);
}

}  // namespace ghnsw
