/*
 * Scales a row by its Euclidean length, or tells whether it has one to scale by.
 */
#include "index/unit_rows.h"

#include <cmath>

namespace ghnsw {

bool has_direction(const float* in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (in[i] != 0.0f) return true;
  }
  return false;
}

bool unit_row(const float* in, float* out, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double value = in[i];
    sum += value * value;
  }
  if (sum == 0.0) return false;
  const double norm = std::sqrt(sum);
  // Each component is read before its slot is written, so in-place use works.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(in[i]) / norm);
  return true;
}

}  // namespace ghnsw
