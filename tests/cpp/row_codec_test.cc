// What the row codec promises, for every dimension in a table that covers each tail of the
// kernels (blocks of eight, one block of four, 0..3 left over): the stored row's size and
// alignment as the layout places it, values back from encode then decode bit for bit, and
// distances that are the float32 kernel's bit for bit, one row or many.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "index/distance.h"
#include "index/index_layout.h"
#include "index/row_codec.h"

namespace {

constexpr uint64_t kDims[] = {1, 3, 4, 5, 8, 11, 12, 16, 17, 100, 128, 131};

class RowCodecTest : public ::testing::TestWithParam<uint64_t> {
 protected:
  // `count` rows of random values; row 0 also holds the values a copy could lose (signed zero,
  // infinities, a NaN payload, subnormals).
  static std::vector<float> rows(uint64_t dim, uint64_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> value(0.0f, 3.0f);
    std::vector<float> out(dim * count);
    for (float& v : out) v = value(rng);
    const float special[] = {-0.0f, std::numeric_limits<float>::infinity(),
                             std::bit_cast<float>(0x7fc01234u),
                             std::numeric_limits<float>::denorm_min(), -1e-40f};
    for (uint64_t i = 0; i < dim && i < std::size(special); ++i) out[i] = special[i];
    return out;
  }
};

TEST_P(RowCodecTest, LayoutGivesEachRowItsBytesOnItsAlignment) {
  const uint64_t dim = GetParam();
  ghnsw::IndexFileHeader shape{};
  shape.dim = static_cast<uint32_t>(dim);
  shape.n = 3;
  shape.M = 4;
  shape.max_m0 = 8;
  const ghnsw::IndexLayout layout = ghnsw::IndexLayout::plan(shape);
  const ghnsw::RowCodec codec = layout.codec();
  EXPECT_EQ(codec, ghnsw::RowCodec(ghnsw::RowForm::kFloat32, ghnsw::Metric::kL2, dim));
  EXPECT_EQ(codec.row_bytes(), 4 * dim);
  EXPECT_EQ(codec.row_align(), 4u);
  for (uint64_t v = 0; v < shape.n; ++v) {
    EXPECT_EQ(layout.row(v) % codec.row_align(), 0u);
    // The row ends inside its record, before the next record's neighbour list.
    EXPECT_LE(layout.row(v) + codec.row_bytes(), layout.record(v + 1));
    EXPECT_GE(layout.row(v), layout.neighbors(v) + 4 + 4 * uint64_t{shape.max_m0});
  }
}

TEST_P(RowCodecTest, DecodeGivesBackWhatWasEncoded) {
  const uint64_t dim = GetParam();
  const ghnsw::RowCodec codec(ghnsw::RowForm::kFloat32, ghnsw::Metric::kL2, dim);
  const std::vector<float> values = rows(dim, 1, 1);
  std::vector<uint8_t> stored(codec.row_bytes() + 1, 0xAB);
  codec.encode(values.data(), stored.data());
  EXPECT_EQ(stored.back(), 0xAB) << "encode wrote past the row";
  std::vector<float> back(dim + 1, 7.0f);
  codec.decode(stored.data(), back.data());
  EXPECT_EQ(back.back(), 7.0f) << "decode wrote past the row";
  for (uint64_t i = 0; i < dim; ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(values[i])) << i;
  }
}

// Under each metric: one row, many rows (with ids out of order) and the exact forms all give the
// single-row kernel's distance.
TEST_P(RowCodecTest, DistancesAreTheKernelsBitForBit) {
  const uint64_t dim = GetParam();
  constexpr uint64_t kRows = 21;  // more than one chunk of the many-row kernels, and a remainder
  const std::vector<float> values = rows(dim, kRows, 2);
  const std::vector<float> query = rows(dim, 2, 3);  // its second row: plain random values
  const float* q = query.data() + dim;
  for (const ghnsw::Metric metric : {ghnsw::Metric::kL2, ghnsw::Metric::kIp}) {
    const ghnsw::RowCodec codec(ghnsw::RowForm::kFloat32, metric, dim);
    const auto kernel = [&](const float* row) {
      const float d = metric == ghnsw::Metric::kL2 ? ghnsw::l2_sqr(q, row, dim)
                                                   : 1.0f - ghnsw::inner_product(q, row, dim);
      return std::bit_cast<uint32_t>(d);
    };
    // Rows packed back to back: for most dims they start off a 16-byte boundary, as the kernels'
    // unaligned loads must accept.
    std::vector<uint8_t> stored(kRows * codec.row_bytes());
    for (uint64_t r = 0; r < kRows; ++r) {
      codec.encode(values.data() + r * dim, stored.data() + r * codec.row_bytes());
    }
    const auto row_of = [&](uint32_t v) { return stored.data() + v * codec.row_bytes(); };

    std::vector<uint8_t> scratch;
    const ghnsw::PreparedQuery prepared = codec.prepare(q, scratch);
    std::vector<uint32_t> ids(kRows);
    for (uint32_t j = 0; j < kRows; ++j) ids[j] = (j * 5) % kRows;  // out of order
    std::vector<float> many(kRows), exact_many(kRows);
    codec.distances(prepared, ids.data(), kRows, row_of, many.data());
    codec.exact_distances(
        q, ids.data(), kRows,
        [&](uint32_t v) { return values.data() + uint64_t{v} * dim; }, exact_many.data());
    for (uint32_t j = 0; j < kRows; ++j) {
      const float* row = values.data() + uint64_t{ids[j]} * dim;
      const int m = static_cast<int>(metric);
      EXPECT_EQ(std::bit_cast<uint32_t>(codec.distance(prepared, row_of(ids[j]))), kernel(row))
          << "metric " << m << " row " << j;
      EXPECT_EQ(std::bit_cast<uint32_t>(many[j]), kernel(row)) << "metric " << m << " row " << j;
      EXPECT_EQ(std::bit_cast<uint32_t>(exact_many[j]), kernel(row))
          << "metric " << m << " row " << j;
      EXPECT_EQ(std::bit_cast<uint32_t>(codec.exact_distance(q, row)), kernel(row))
          << "metric " << m << " row " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dims, RowCodecTest, ::testing::ValuesIn(kDims));

}  // namespace
