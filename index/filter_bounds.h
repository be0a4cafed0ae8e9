// The bounds behind exact_knn's candidate filter: from a row's R (see filter_tiles.h), a lower
// and an upper bound of its kernel distance to the query, in the form the filter uses them.
//
// Why a skipped row is exactly a row the plain scan would not have kept:
//
// Take a query q and a row x, both finite, with the real values nx = sum x_i^2, nq = sum q_i^2,
// P = sum x_i q_i and D = nx + nq - 2P (the exact squared distance). Let g be gamma(m) =
// m u / (1 - m u), u = 2^-24, for m at least the number of roundings on any path through a float32
// sum below, and `tiny` at least twice what gradual underflow can lose in such a sum (2^-150 per
// rounding, grown by later roundings).
//  - The kernel: all its terms (x_i - q_i)^2 are non-negative, so (1 - g) D - tiny <= K and
//    K <= (1 + g) D + tiny.
//  - The tile computes R = y + sum x_i (-2 q_i) in float32 (any order, FMA or not). If R is finite
//    nothing overflowed, and |R - (y - 2P)| <= g (|y| + 2 sum |x_i q_i|) + tiny. With
//    0 <= y <= (1 - 2g) nx and 2 sum |x_i q_i| <= 2 |x| |q| <= nx + nq this gives
//    D >= R + (1 - g) nq - tiny.
//  - For a distance t, if R > T >= (t + tiny) / (1 - g) - (1 - g) nq + tiny, then
//    D > (t + tiny) / (1 - g), so K > t.
// With t the heap's top, the plain scan would not have let such a row in. With t an upper bound
// of the kk-th smallest distance (see QueryChunk), the row is not in the answer.
// A row or query holding NaN or infinity is never skipped (its y is -inf, or its T is NaN), a
// non-finite R never skips, and while no t is known T is +inf: those rows take the plain path.
// So does every later row of a query once a NaN distance entered its heap: the heap's order is
// broken from then on and its top may grow, so no bound holds. Norms and bounds are computed in
// double; their relative errors (below (m + 8) 2^-53) are covered by taking g 0.1% above
// gamma(m), and every float conversion rounds the safe way.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <limits>

namespace ghnsw::knn_filter {

inline constexpr float kInf = std::numeric_limits<float>::infinity();

inline float round_up(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, kInf);
  return f;
}
inline float round_down(double v) { return -round_up(-v); }

// Squares of floats are exact in double; the sum's order does not matter to the bound.
inline double sum_of_squares(const float* v, std::size_t dim) {
  __m128d low = _mm_setzero_pd(), high = _mm_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= dim; i += 4) {
    const __m128 f = _mm_loadu_ps(v + i);
    const __m128d a = _mm_cvtps_pd(f), b = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    low = _mm_add_pd(low, _mm_mul_pd(a, a));
    high = _mm_add_pd(high, _mm_mul_pd(b, b));
  }
  alignas(16) double lanes[2];
  _mm_store_pd(lanes, _mm_add_pd(low, high));
  double s = lanes[0] + lanes[1];
  for (; i < dim; ++i) s += static_cast<double>(v[i]) * v[i];
  return s;
}

struct Margins {
  double g = 0;     // relative error of any float32 sum involved, see the top of this file
  double tiny = 0;  // absolute error from gradual underflow
  bool usable = false;

  explicit Margins(std::size_t dim) {
    // The dot chain has at most dim + 2 roundings per term (dim + 1 with FMA) and 2 dim + 1 in all;
    // the kernel at most dim / 8 + 10 per term and 2 dim + 8 in all.
    const double m = 2.0 * static_cast<double>(dim) + 16;
    const double mu = m * 0x1p-24;
    usable = mu < 0.01;  // beyond that the margins are too wide to skip anything
    g = 1.001 * mu / (1 - mu);
    tiny = m * 0x1p-149;
  }

  // y of a row from s = sum_of_squares(row): a float32 lower bound of (1 - 2g) |x|^2; -inf for a
  // row with NaN or infinity.
  float row_term(double s) const {
    if (!usable || !std::isfinite(s)) return -kInf;
    return round_down(s * (1 - 2 * g));
  }

  // From s = sum_of_squares(query): a lower bound of (1 - g) |q|^2, or NaN for a query with NaN
  // or infinity.
  double query_term(double s) const {
    if (!usable || !std::isfinite(s)) return std::numeric_limits<double>::quiet_NaN();
    return s * (1 - g);
  }

  // T for a distance t: rows with T < R <= FLT_MAX have kernel distances above t.
  float threshold(float t, double query_term) const {
    const double a = (static_cast<double>(t) + tiny) / (1 - g) * (1 + 0x1p-50);
    const double b = a - query_term + tiny;
    return round_up(b + (a + query_term + tiny) * 0x1p-50);  // NaN and +inf keep every row
  }

  // For upper bounds: (1 + g) |q|^2 rounded up, given s = sum_of_squares(query)...
  double query_extra(double s) const { return s * (1 + g) * (1 + g) * (1 + 0x1p-50); }
  // ... and |x|^2 (1 + 2g) - y rounded up, for a finite row.
  float row_extra(double s, float y) const {
    const double a = s * (1 + g) * (1 + 2 * g);
    return round_up(a - y + a * 0x1p-50);
  }

  // An upper bound of the kernel distance of a finite row and query from their R: the reasoning
  // at the top of this file run the other way gives D <= R + query_extra + row_extra + tiny, and
  // the kernel K <= (1 + g) D + tiny.
  float upper(float r, float row_extra, double query_extra) const {
    if (!std::isfinite(r)) return kInf;
    const double d = static_cast<double>(r) + query_extra + row_extra + tiny;
    const double error = (std::fabs(static_cast<double>(r)) + query_extra + row_extra) * 0x1p-50;
    return round_up((1 + g) * (d + error) * (1 + 0x1p-50) + tiny);
  }
};

}  // namespace ghnsw::knn_filter
