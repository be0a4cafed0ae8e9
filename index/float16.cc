#include "index/float16.h"

#include <immintrin.h>

#include <bit>
#include <cmath>

namespace ghnsw {
namespace {

bool detect_f16c() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
}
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

}  // namespace

uint16_t to_half(float value) {
  if (value != value) return 0x7e00;
  constexpr float kMaxHalf = 65504.0f;
  value = value > kMaxHalf ? kMaxHalf : (value < -kMaxHalf ? -kMaxHalf : value);
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x38800000u) {
    // A normal half: rebias the exponent (127 -> 15), then round 23 mantissa bits to 10, ties
    // to even; a carry out of the mantissa raises the exponent, as rounding up should.
    const uint32_t rebiased = magnitude - 0x38000000u;
    const uint32_t rounded = rebiased + 0xfffu + ((rebiased >> 13) & 1u);
    return static_cast<uint16_t>(sign | (rounded >> 13));
  }
  // Below the smallest normal half: a multiple of 2^-24, rounded to nearest even (the scaling by
  // 2^24 is exact; 1024 * 2^-24 is the smallest normal, whose bits the sum also gives).
  const float units = std::nearbyint(std::bit_cast<float>(magnitude) * 16777216.0f);
  return static_cast<uint16_t>(sign | static_cast<uint16_t>(units));
}

float from_half(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1fu;
  const uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0) {
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(magnitude));
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

void halves_to_floats(const uint16_t* halves, std::size_t n, float* out) {
  if (kHasF16c) return halves_to_floats_f16c(halves, n, out);
  for (std::size_t i = 0; i < n; ++i) out[i] = from_half(halves[i]);
}

}  // namespace ghnsw
