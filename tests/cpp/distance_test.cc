// The kernels' results are fixed bit for bit: these tests compare them with scalar references that
// follow the same lane assignment and summation order, and with worked examples whose plain
// left-to-right float sums differ from the fixed order.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "index/distance.h"

namespace {

float l2_reference(const float* a, const float* b, std::size_t n) {
  float lane_a[4] = {0, 0, 0, 0};
  float lane_b[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 4; ++j) {
      const float d0 = a[i + j] - b[i + j];
      const float d1 = a[i + 4 + j] - b[i + 4 + j];
      lane_a[j] += d0 * d0;
      lane_b[j] += d1 * d1;
    }
  }
  for (int j = 0; j < 4; ++j) lane_a[j] += lane_b[j];
  if (i + 4 <= n) {
    for (int j = 0; j < 4; ++j) {
      const float d = a[i + j] - b[i + j];
      lane_a[j] += d * d;
    }
    i += 4;
  }
  float s = (lane_a[0] + lane_a[1]) + (lane_a[2] + lane_a[3]);
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float dot_reference(const float* a, const float* b, std::size_t n) {
  float lane[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int j = 0; j < 4; ++j) lane[j] += a[i + j] * b[i + j];
  }
  float s = ((lane[0] + lane[1]) + lane[2]) + lane[3];
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(DistanceKernels, WorkedExamplesFollowTheFixedOrder) {
  const std::vector<float> l2_a = {1, 3000, 4096, 3, 1000, 1000, 10000, 4096, 0};
  const std::vector<float> zeros(9, 0.0f);
  EXPECT_EQ(ghnsw::l2_sqr(l2_a.data(), zeros.data(), 9), 144554448.0f);

  const std::vector<float> dot_a = {-100000000, -16777215, 100000000, 3,         3,
                                    33554436,   16777216,  5,         -100000000};
  const std::vector<float> ones(9, 1.0f);
  EXPECT_EQ(ghnsw::inner_product(dot_a.data(), ones.data(), 9), -66445560.0f);
}

// Values spread over many magnitudes, so that any change of summation order shows in the bits.
TEST(DistanceKernels, MatchScalarReferenceBitForBitForEveryLength) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  for (std::size_t n = 0; n <= 80; ++n) {
    for (int trial = 0; trial < 50; ++trial) {
      std::vector<float> a(n), b(n);
      for (std::size_t i = 0; i < n; ++i) {
        a[i] = std::ldexp(mantissa(rng), exponent(rng));
        b[i] = std::ldexp(mantissa(rng), exponent(rng));
      }
      ASSERT_EQ(bits(ghnsw::l2_sqr(a.data(), b.data(), n)), bits(l2_reference(a.data(), b.data(), n)))
          << "l2 n=" << n;
      ASSERT_EQ(bits(ghnsw::inner_product(a.data(), b.data(), n)),
                bits(dot_reference(a.data(), b.data(), n)))
          << "dot n=" << n;
      ASSERT_EQ(bits(ghnsw::l2_sqr(a.data(), b.data(), n)), bits(ghnsw::l2_sqr(b.data(), a.data(), n)));
      ASSERT_EQ(bits(ghnsw::inner_product(a.data(), b.data(), n)),
                bits(ghnsw::inner_product(b.data(), a.data(), n)));
    }
  }
}

// A multi-row kernel at a chosen instruction-set level (nullopt: its best, as the index calls it),
// and the scalar reference for one row.
using Level = std::optional<ghnsw::SimdLevel>;
struct RowsKernel {
  const char* name;
  void (*rows)(const float* q, const float* const* rows, std::size_t count, std::size_t n,
               float* out, Level level);
  float (*reference)(const float* a, const float* b, std::size_t n);
};
// A kernel's call at its best level or at a given one, as the table below takes it.
template <void (*Best)(const float*, const float* const*, std::size_t, std::size_t, float*),
          void (*At)(const float*, const float* const*, std::size_t, std::size_t, float*,
                     ghnsw::SimdLevel)>
void at_level(const float* q, const float* const* rows, std::size_t count, std::size_t n,
              float* out, Level level) {
  if (level) return At(q, rows, count, n, out, *level);
  Best(q, rows, count, n, out);
}
const RowsKernel kRowsKernels[] = {
    {"l2_sqr_rows", at_level<ghnsw::l2_sqr_rows, ghnsw::l2_sqr_rows>, l2_reference},
    {"inner_product_rows", at_level<ghnsw::inner_product_rows, ghnsw::inner_product_rows>,
     dot_reference},
};

// The multi-row kernels interleave rows (in wider registers where the processor allows) and must
// still give each row exactly the single-row result, for every length and every row count (each
// tail of the loops over rows), at every instruction-set level this processor runs.
TEST(DistanceKernels, ManyRowsMatchOneRowAtATimeBitForBit) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<Level> levels = {std::nullopt};
  for (const auto level : {ghnsw::SimdLevel::kSse, ghnsw::SimdLevel::kAvx2}) {
    if (level <= ghnsw::best_simd_level()) levels.push_back(level);
  }
  std::vector<std::size_t> lengths(81);
  for (std::size_t n = 0; n <= 80; ++n) lengths[n] = n;
  for (const std::size_t n : {384, 781, 784}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    std::vector<float> q(n);
    std::vector<std::vector<float>> rows(19, std::vector<float>(n));
    for (float& v : q) v = std::ldexp(mantissa(rng), exponent(rng));
    for (auto& row : rows) {
      for (float& v : row) v = std::ldexp(mantissa(rng), exponent(rng));
    }
    std::vector<const float*> pointers;
    for (const auto& row : rows) pointers.push_back(row.data());
    for (const RowsKernel& kernel : kRowsKernels) {
      for (std::size_t count = 0; count <= rows.size(); ++count) {
        for (const auto level : levels) {
          std::vector<float> out(count, -1.0f);
          kernel.rows(q.data(), pointers.data(), count, n, out.data(), level);
          for (std::size_t j = 0; j < count; ++j) {
            ASSERT_EQ(bits(out[j]), bits(kernel.reference(q.data(), rows[j].data(), n)))
                << kernel.name << " n=" << n << " count=" << count << " row=" << j
                << " level=" << (level ? static_cast<int>(*level) : -1);
          }
        }
      }
    }
  }
}

TEST(DistanceKernels, EmptyInputIsPositiveZeroAndNaNPropagates) {
  EXPECT_EQ(bits(ghnsw::l2_sqr(nullptr, nullptr, 0)), bits(0.0f));
  EXPECT_EQ(bits(ghnsw::inner_product(nullptr, nullptr, 0)), bits(0.0f));
  for (std::size_t n : {1u, 5u, 9u, 17u}) {
    for (std::size_t pos = 0; pos < n; ++pos) {
      std::vector<float> a(n, 1.0f), b(n, 2.0f);
      a[pos] = std::nanf("");
      EXPECT_TRUE(std::isnan(ghnsw::l2_sqr(a.data(), b.data(), n))) << n << " " << pos;
      EXPECT_TRUE(std::isnan(ghnsw::inner_product(b.data(), a.data(), n))) << n << " " << pos;
    }
  }
}

}  // namespace
