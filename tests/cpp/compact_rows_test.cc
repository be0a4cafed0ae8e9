// The compact row forms and the inner product, from the conversions up to a loaded segment:
// float16 and int8 conversions (rounding, clamping, exact decoding on every instruction set),
// segments of every form and metric searched against brute force with distances that are the
// float32 kernel's bit for bit, the version-2 header the loader checks field by field, and a
// continued build of an int8 segment that saves the file a whole build gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "index/code_kernels.h"
#include "index/float16.h"
#include "index/scalar_quantiser.h"
#include "tests/cpp/test_util.h"

namespace {

using ghnsw::Metric;
using ghnsw::RowForm;
using ghnsw::RowKind;
using qvtest::FileView;

// Comparing bit patterns is stricter than comparing floats: 0.0f and -0.0f count as different, and
// a result off by one unit in the last place fails.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Checks both the rounding rule and the clamp. A value too large for a half becomes the largest
// finite half of its sign, so even INFINITY gives 0x7bff and not the infinity pattern 0x7c00.
TEST(Float16Test, RoundsToNearestEvenAndClamps) {
  struct Case {
    float value;
    uint16_t half;
  };
  // 65519 lies below 65520, the midpoint between 65504 and 65536, so it rounds down without the
  // clamp. Halves near 1 are 2^-10 apart, so 1 + 3 * 2^-11 is a tie between 0x3c01 and 0x3c02 and
  // goes to the even one. Subnormals are 2^-24 apart: 2^-25 ties down to 0, and 3 * 2^-25 ties up
  // to 2. The last case ties between the largest subnormal, 0x03ff, and the smallest normal half,
  // 0x0400.
  const Case cases[] = {
      {0.0f, 0x0000},           {-0.0f, 0x8000},          {1.0f, 0x3c00},
      {-2.5f, 0xc100},          {65504.0f, 0x7bff},       {65519.0f, 0x7bff},
      {1e6f, 0x7bff},           {-1e16f, 0xfbff},         {INFINITY, 0x7bff},
      {1.0f + 0x1p-11f, 0x3c00},  // a tie: to the even mantissa
      {1.0f + 3 * 0x1p-11f, 0x3c02},
      {0x1p-24f, 0x0001},       {0x1p-25f, 0x0000},       {3 * 0x1p-25f, 0x0002},
      {0x1p-14f, 0x0400},       {0x1p-14f - 0x1p-25f, 0x0400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ghnsw::to_half(c.value), c.half) << c.value;
  }
  // A NaN must keep an exponent field of all ones. The mask leaves its sign and payload open.
  EXPECT_EQ(ghnsw::to_half(std::numeric_limits<float>::quiet_NaN()) & 0x7c00, 0x7c00);
}

// Runs all 65536 bit patterns through the bulk conversion and the one-value conversion, which must
// agree bit for bit, then converts the finite ones back.
TEST(Float16Test, EveryHalfConvertsExactlyAndBack) {
  std::vector<uint16_t> all(65536);
  for (uint32_t h = 0; h < all.size(); ++h) all[h] = static_cast<uint16_t>(h);
  std::vector<float> wide(all.size());
  ghnsw::halves_to_floats(all.data(), all.size(), wide.data());
  for (uint32_t h = 0; h < all.size(); ++h) {
    const float scalar = ghnsw::from_half(static_cast<uint16_t>(h));
    // NaNs are matched as a class, because a bit comparison would also demand equal payloads. They
    // skip the way back too, where the pattern need not survive.
    if (std::isnan(scalar)) {
      ASSERT_TRUE(std::isnan(wide[h])) << h;
      continue;
    }
    ASSERT_EQ(bits(wide[h]), bits(scalar)) << h;
    // Infinities clamp on the way back; every finite half is its own nearest half.
    if (std::isfinite(scalar)) {
      // This includes 0x8000, negative zero, whose sign has to survive both conversions.
      ASSERT_EQ(ghnsw::to_half(scalar), h) << h;
    }
  }
}

TEST(Float16Test, RowDistancesAreTheFloat32KernelsOnTheConvertedRows) {
  std::mt19937 rng(17);
  std::normal_distribution<float> value(0.0f, 3.0f);
  // The lengths sit on and around multiples of four and eight, so that blocks and tails are
  // exercised in different combinations: 11 is a block of eight and three over, 12 is eight and
  // four, 385 is 384 and one over.
  for (const std::size_t n : {1, 3, 4, 5, 8, 11, 12, 16, 17, 100, 384, 385}) {
    std::vector<float> q(n);
    for (float& x : q) x = value(rng);
    constexpr std::size_t kRows = 7;  // four at once, then three alone
    std::vector<std::vector<uint16_t>> halves(kRows, std::vector<uint16_t>(n));
    const uint16_t* rows[kRows];
    for (std::size_t j = 0; j < kRows; ++j) {
      for (uint16_t& h : halves[j]) h = ghnsw::to_half(value(rng));
      rows[j] = halves[j].data();
    }
    float out[kRows];
    ghnsw::half_l2_rows(q.data(), rows, kRows, n, out);
    for (std::size_t j = 0; j < kRows; ++j) {
      std::vector<float> wide(n);
      for (std::size_t d = 0; d < n; ++d) wide[d] = ghnsw::from_half(halves[j][d]);
      // The reference decodes the row first and then uses the float32 kernel. Exact equality also
      // fixes the order of summation, which a tolerance would let drift.
      ASSERT_EQ(bits(out[j]), bits(ghnsw::l2_sqr(q.data(), wide.data(), n))) << n << " " << j;
    }
  }
}

TEST(ScalarQuantiserTest, LearnsEachDimensionAndClampsOutsideIt) {
  // Dimension 0 spans -1..1, dimension 1 spans 100..300, dimension 2 is constant.
  const uint64_t n = 2001;
  std::vector<float> rows(3 * n);
  for (uint64_t i = 0; i < n; ++i) {
    rows[3 * i] = -1.0f + 2.0f * static_cast<float>(i) / (n - 1);
    // 7 and 2001 share no factor, so i * 7 % n takes each value from 0 to 2000 once, in scattered
    // order. Dimension 1 is therefore not sorted by row, and learning can't lean on row order.
    rows[3 * i + 1] = 100.0f + 200.0f * static_cast<float>((i * 7) % n) / (n - 1);
    rows[3 * i + 2] = 5.0f;
  }
  const auto row_of = [&](uint64_t i) { return rows.data() + 3 * i; };
  const ghnsw::ScalarQuantiser q = ghnsw::ScalarQuantiser::learn(row_of, n, 3);
  // Learning the same rows twice must give equal offsets and scales.
  EXPECT_EQ(q, ghnsw::ScalarQuantiser::learn(row_of, n, 3));
  // 0.1% trimmed on each side: the two lowest and the two highest of 2001 values.
  EXPECT_NEAR(q.offset[0], 0.0f, 1e-6f);
  // With two values cut at each end, dimension 0 runs from -0.998 to 0.998. The offset is the
  // midpoint, 0, and the width 1.996 is split into the 254 steps between codes -127 and 127, about
  // 0.00786 each.
  EXPECT_NEAR(q.scale[0], (2.0f - 8.0f / 2000) / 254, 1e-7f);
  EXPECT_NEAR(q.offset[1], 200.0f, 1e-4f);
  EXPECT_EQ(q.offset[2], 5.0f);
  // A constant dimension has no width, and a scale of zero is something the loader rejects as a
  // bad quantiser. It gets scale 1 instead, and code 0 decodes to exactly 5.
  EXPECT_EQ(q.scale[2], 1.0f);

  struct Case {
    float values[3];
    int8_t codes[3];
  };
  // Codes stay within -127..127, symmetric about the offset, so -128 does not appear even for
  // -1e16. NaN has no nearest code and becomes 0, which decodes to the offset.
  const Case cases[] = {
      {{0.0f, 200.0f, 5.0f}, {0, 0, 0}},
      {{1.0f, 300.0f, 5.0f}, {127, 127, 0}},    // the trimmed ends clamp
      {{-50.0f, -1e16f, 1e16f}, {-127, -127, 127}},  // far outside: clamped, never wrapped
      {{std::numeric_limits<float>::quiet_NaN(), 1e16f, -1e16f}, {0, 127, -127}},
  };
  for (const Case& c : cases) {
    int8_t codes[3];
    q.encode(c.values, codes);
    EXPECT_EQ(std::vector<int8_t>(codes, codes + 3), std::vector<int8_t>(c.codes, c.codes + 3))
        << c.values[0] << " " << c.values[1];
  }
  // Inside the range a decoded value is within half a step of the value.
  for (uint64_t i = 2; i + 2 < n; ++i) {
    int8_t codes[3];
    float back[3];
    q.encode(row_of(i), codes);
    q.decode(codes, back);
    // The extra 0.0001 of a step leaves room for float rounding. Row 286 holds 100.1 in dimension
    // 1, since 286 * 7 % 2001 is 1. That is just below the learned 100.2, but clamping moves it by
    // 0.1, well under half a step of about 0.39.
    for (int d = 0; d < 3; ++d) ASSERT_LE(std::fabs(back[d] - row_of(i)[d]), 0.5001f * q.scale[d]);
  }
}

TEST(ScalarQuantiserTest, DecodeIsOneProductAndOneSumPerValue) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  for (const uint64_t dim : {1, 7, 8, 9, 31, 384}) {
    ghnsw::ScalarQuantiser q;
    std::vector<int8_t> codes(dim);
    for (uint64_t d = 0; d < dim; ++d) {
      q.offset.push_back(value(rng));
      q.scale.push_back(std::fabs(value(rng)) / 100 + 1e-3f);
      // The remainder 0..254 is made a signed int before 127 is subtracted, so the codes span
      // -127..127 with no unsigned wrap.
      codes[d] = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
    }
    std::vector<float> out(dim);
    q.decode(codes.data(), out.data());
    for (uint64_t d = 0; d < dim; ++d) {
      // The product is rounded to a float before the offset is added. A fused multiply-add rounds
      // once and could differ in the last bit, which would make decoding depend on the instruction
      // set.
      const float product = q.scale[d] * static_cast<float>(codes[d]);
      ASSERT_EQ(bits(out[d]), bits(q.offset[d] + product)) << dim << " " << d;
    }
  }
}

// The int8 kernels' sum written out lane by lane: A and B over blocks of eight, A += B, a block
// of four into A, (A0 + A1) + (A2 + A3), the tail in order.
float lanes_sum(const std::vector<float>& terms) {
  // Float addition is not associative, so this reference has to add in the kernels' order. With 13
  // terms, lane 0 becomes (t0 + t4) + t8, and t12 is added after the four lanes are joined.
  float a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= terms.size(); i += 8) {
    for (int k = 0; k < 4; ++k) {
      a[k] += terms[i + k];
      b[k] += terms[i + 4 + k];
    }
  }
  for (int k = 0; k < 4; ++k) a[k] += b[k];
  // Fewer than eight terms are left here, so there is at most one block of four and no loop is
  // needed.
  if (i + 4 <= terms.size()) {
    for (int k = 0; k < 4; ++k) a[k] += terms[i + k];
    i += 4;
  }
  float s = (a[0] + a[1]) + (a[2] + a[3]);
  for (; i < terms.size(); ++i) s += terms[i];
  return s;
}

TEST(CodeKernelTest, EveryLevelSumsTheTermsInOneOrder) {
  std::mt19937 rng(21);
  std::normal_distribution<float> value(0.0f, 2.0f);
  // AVX2 is tested only where it is the best level reported, since running its instructions on a
  // processor without them would crash the test.
  const std::vector<ghnsw::SimdLevel> levels =
      ghnsw::best_simd_level() == ghnsw::SimdLevel::kAvx2
          ? std::vector{ghnsw::SimdLevel::kSse, ghnsw::SimdLevel::kAvx2}
          : std::vector{ghnsw::SimdLevel::kSse};
  for (const std::size_t n : {1, 3, 4, 5, 8, 11, 12, 16, 17, 100, 384, 385}) {
    std::vector<float> q(n), scale(n);
    for (std::size_t d = 0; d < n; ++d) {
      q[d] = value(rng);
      scale[d] = std::fabs(value(rng)) / 64 + 1e-3f;
    }
    constexpr std::size_t kRows = 7;  // four at once, then three alone
    std::vector<std::vector<int8_t>> codes(kRows, std::vector<int8_t>(n));
    const int8_t* rows[kRows];
    for (std::size_t j = 0; j < kRows; ++j) {
      for (int8_t& c : codes[j]) c = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
      rows[j] = codes[j].data();
    }
    for (const ghnsw::SimdLevel level : levels) {
      float l2[kRows], dot[kRows];
      // Neither kernel is given the offsets: the L2 one sums (q - scale * code)^2, and the dot
      // one, which has no scale either, sums q * code. A caller has to account for the missing
      // parts outside the kernel.
      ghnsw::code_l2_rows(q.data(), scale.data(), rows, kRows, n, l2, level);
      ghnsw::code_dot_rows(q.data(), rows, kRows, n, dot, level);
      for (std::size_t j = 0; j < kRows; ++j) {
        std::vector<float> squares(n), products(n);
        for (std::size_t d = 0; d < n; ++d) {
          const auto c = static_cast<float>(codes[j][d]);
          // Product, difference and square are each rounded on their own, so a kernel that fused
          // any two of them would fail the comparison.
          const float product = scale[d] * c;
          const float t = q[d] - product;
          squares[d] = t * t;
          products[d] = q[d] * c;
        }
        ASSERT_EQ(bits(l2[j]), bits(lanes_sum(squares))) << n << " row " << j;
        ASSERT_EQ(bits(dot[j]), bits(lanes_sum(products))) << n << " row " << j;
      }
    }
  }
}

// Squared L2 or 1 - dot, as the float32 kernels give them.
float kernel(Metric metric, const float* a, const float* b, uint64_t dim) {
  // Taking 1 - dot makes smaller mean nearer for both metrics, so the same ascending sort serves
  // either. The result can be negative for rows with large norms.
  return metric == Metric::kL2 ? ghnsw::l2_sqr(a, b, dim)
                               : 1.0f - ghnsw::inner_product(a, b, dim);
}

// One combination of row form and metric, with the header version its file must carry.
struct KindCase {
  const char* name;
  RowKind kind;
  uint32_t version;
  // Bytes per value, not per row: the test multiplies it by the dimension.
  uint64_t row_bytes;
};
// Float32 rows under L2 keep version 1; the other five combinations need the version-2 header
// fields.
const KindCase kKinds[] = {
    {"float32 l2", {RowForm::kFloat32, Metric::kL2}, 1, 4},
    {"float32 ip", {RowForm::kFloat32, Metric::kIp}, 2, 4},
    {"float16 l2", {RowForm::kFloat16, Metric::kL2}, 2, 2},
    {"float16 ip", {RowForm::kFloat16, Metric::kIp}, 2, 2},
    {"int8 l2", {RowForm::kInt8, Metric::kL2}, 2, 1},
    {"int8 ip", {RowForm::kInt8, Metric::kIp}, 2, 1},
};

class SegmentKindTest : public ::testing::TestWithParam<KindCase> {
 protected:
  // Clustered rows, each scaled by its own factor so that norms vary (which the inner product
  // sees and L2 does not hide either).
  static qvtest::Dataset data() {
    // The seeds are fixed, so each call gives the same rows and both tests work on identical data.
    qvtest::Dataset d = qvtest::clustered_dataset(1500, 24, 11);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> factor(0.25f, 4.0f);
    for (uint64_t i = 0; i < d.n(); ++i) {
      const float f = factor(rng);
      for (uint64_t j = 0; j < d.dim; ++j) d.vectors[i * d.dim + j] *= f;
    }
    return d;
  }
  qvtest::TempDir dir_;
};

TEST_P(SegmentKindTest, SearchFindsTheExactNeighboursWithExactDistances) {
  const KindCase& c = GetParam();
  const qvtest::Dataset d = data();
  ghnsw::Params params;
  params.M = 8;
  params.ef_construction = 100;
  const std::string path = dir_.file("idx");
  qvtest::build_index_file(dir_, d, params, path, 1, nullptr, c.kind);

  const FileView file(path);
  EXPECT_EQ(file.h.version, c.version);
  ghnsw::Index index(path, 0);
  EXPECT_EQ(index.codec().kind(), c.kind);
  EXPECT_EQ(index.codec().row_bytes(), c.row_bytes * d.dim);
  // Float32 rows are exact already and need no second copy. The other forms keep the full float32
  // rows beside the compact ones, four bytes per value.
  EXPECT_EQ(index.rerank_bytes(), c.kind.form == RowForm::kFloat32 ? 0 : 4 * d.dim * d.n());
  for (uint64_t v = 0; v < d.n(); v += 97) {
    std::vector<float> back(d.dim);
    index.decode_row(v, back.data());
    // The input must come back byte for byte even for int8 rows, whose codes alone could not
    // restore it.
    ASSERT_EQ(0, std::memcmp(back.data(), &d.vectors[v * d.dim], 4 * d.dim)) << v;
  }

  // Queries: rows of the set, perturbed, and one far outside every learned range.
  std::mt19937 rng(9);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  uint64_t hits = 0;
  uint64_t wanted = 0;
  constexpr int kK = 10;
  for (uint64_t qi = 0; qi < 40; ++qi) {
    std::vector<float> q(d.vectors.begin() + (qi * 31) * d.dim,
                         d.vectors.begin() + (qi * 31 + 1) * d.dim);
    for (float& x : q) x += noise(rng);
    // Query 0 drops its perturbed row for a point at 1e4 in each dimension, so the int8 form is
    // also searched with a query its codes can't represent.
    if (qi == 0) std::fill(q.begin(), q.end(), 1e4f);
    std::vector<std::pair<float, uint32_t>> truth;
    for (uint64_t v = 0; v < d.n(); ++v) {
      truth.emplace_back(kernel(c.kind.metric, q.data(), &d.vectors[v * d.dim], d.dim), v);
    }
    std::sort(truth.begin(), truth.end());
    // The result may hold more than kK entries and its order is not relied on: it is sorted here,
    // and the distances of all entries are checked, not just those of the top ten.
    ghnsw::SearchResult got = index.search(q.data(), kK, 200);
    ASSERT_GE(got.size(), static_cast<size_t>(kK));
    std::sort(got.begin(), got.end());
    for (const auto& [dist, v] : got) {
      // Every distance returned is the float32 kernel's on the row, bit for bit.
      ASSERT_EQ(bits(dist), bits(kernel(c.kind.metric, q.data(), &d.vectors[v * d.dim], d.dim)))
          << c.name << " query " << qi << " node " << v;
    }
    std::set<uint32_t> top;
    for (int j = 0; j < kK; ++j) top.insert(got[j].second);
    for (int j = 0; j < kK; ++j) hits += top.count(truth[j].second);
    wanted += kK;
  }
  // Hits are pooled over 40 queries of ten neighbours, so at least 392 of the 400 must be found. A
  // single query may miss some.
  EXPECT_GE(static_cast<double>(hits) / wanted, 0.98) << c.name;
}

TEST_P(SegmentKindTest, ContinuedBuildSavesTheWholeBuildsFile) {
  const KindCase& c = GetParam();
  const qvtest::Dataset all = data();
  qvtest::Dataset first = all;
  // Ids and vectors are cut together, because the row count and the vector data have to agree.
  first.ids.resize(600);
  first.vectors.resize(600 * all.dim);
  ghnsw::Params params;
  params.M = 6;
  params.ef_construction = 40;
  qvtest::build_index_file(dir_, first, params, dir_.file("first"), 1, nullptr, c.kind);
  qvtest::build_index_file(dir_, all, params, dir_.file("whole"), 1, nullptr, c.kind);

  const ghnsw::Index base(dir_.file("first"), 0);
  // The vector file holds just the rows from 600 on, while the builder gets the ids of all rows;
  // the first 600 rows have to come from the base.
  const std::vector<float> rest(all.vectors.begin() + 600 * all.dim, all.vectors.end());
  qvtest::write_vectors(dir_.file("rest.bin"), rest);
  // The builder takes the base by pointer. The base is declared earlier, so it is destroyed after
  // the builder.
  ghnsw::GraphBuilder builder(dir_.file("rest.bin"), all.ids, all.dim, params, dir_.file("spill"),
                              &base, c.kind);
  ASSERT_TRUE(builder.resume(base));
  builder.build(1, nullptr);
  builder.save(dir_.file("continued"));
  // Byte equality covers the header, graph and rows and, for int8, the learned offsets and scales
  // as well, although the base was built from the first 600 rows alone.
  EXPECT_EQ(qvtest::read_file(dir_.file("continued")), qvtest::read_file(dir_.file("whole")));

  // A base of another kind is not continued, and not taken as first rows either.
  const RowKind other{c.kind.form, c.kind.metric == Metric::kL2 ? Metric::kIp : Metric::kL2};
  EXPECT_THROW(ghnsw::GraphBuilder(dir_.file("rest.bin"), all.ids, all.dim, params,
                                   dir_.file("spill2"), &base, other),
               std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SegmentKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "int8 ip" becomes "int8_ip".
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// The loader's checks of the version-2 fields, on files of int8, float16 and float32 rows.
TEST(RowHeaderTest, LoaderChecksEveryVersion2Field) {
  qvtest::TempDir dir;
  const qvtest::Dataset d = qvtest::clustered_dataset(200, 8, 3);
  ghnsw::Params params;
  params.M = 4;
  const std::string int8 = dir.file("int8");
  const std::string half = dir.file("half");
  qvtest::build_index_file(dir, d, params, int8, 1, nullptr, {RowForm::kInt8, Metric::kL2});
  qvtest::build_index_file(dir, d, params, half, 1, nullptr, {RowForm::kFloat16, Metric::kIp});
  const std::string dot = dir.file("dot");
  qvtest::build_index_file(dir, d, params, dot, 1, nullptr, {RowForm::kFloat32, Metric::kIp});
  // The quantiser of 8 dimensions is 8 float offsets followed by 8 float scales, 64 bytes in all,
  // so starting it 8 bytes before the end must be refused.
  const uint64_t size = FileView(int8).bytes.size();
  struct Case {
    const char* name;
    const std::string* file;
    std::function<void(FileView&)> mutate;
    const char* message;
  };
  // The unchanged copies show that copying alone does no harm, so each refusal comes from the
  // mutation. In the quantiser block, + 4 is the second offset and + 4 * 8 the first scale.
  const Case cases[] = {
      {"as built", &int8, [](FileView&) {}, "<no exception>"},
      {"float16 as built", &half, [](FileView&) {}, "<no exception>"},
      {"row form 3", &int8, [](FileView& f) { f.h.row_form = 3; }, "mmap index: bad row form"},
      {"metric 2", &int8, [](FileView& f) { f.h.metric = 2; }, "mmap index: bad metric"},
      {"form before the blocks", &int8,
       [](FileView& f) {
         // Two fields are broken at once; the expected message shows that the row form is checked
         // before the block offsets.
         f.h.row_form = 9;
         f.h.l0_off = 0;
       },
       "mmap index: bad row form"},
      {"float32 L2 under version 2", &half,
       [](FileView& f) {
         // The float16 file uses the inner product, so both fields must change to reach float32
         // with L2. Changing the form alone gives a pair version 2 allows, which a later case sees
         // refused for its l0 layout.
         f.h.row_form = 0;
         f.h.metric = 0;
       },
       "mmap index: version 2 of version-1 rows"},
      {"a reserved byte", &int8, [](FileView& f) { f.h.reserved[5] = 1; },
       "mmap index: reserved header bytes set"},
      {"the reserved tail", &half, [](FileView& f) { f.h.reserved_tail = 1; },
       "mmap index: reserved header bytes set"},
      {"no quantiser", &int8, [](FileView& f) { f.h.quantiser_off = 0; },
       "mmap index: quantiser out of range"},
      {"quantiser past the end", &int8, [&](FileView& f) { f.h.quantiser_off = size - 8; },
       "mmap index: quantiser out of range"},
      {"misaligned quantiser", &int8, [](FileView& f) { f.h.quantiser_off += 2; },
       "mmap index: quantiser out of range"},
      {"a zero scale", &int8, [](FileView& f) { f.put<float>(f.h.quantiser_off + 4 * 8, 0.0f); },
       "mmap index: bad quantiser"},
      {"a NaN offset", &int8,
       [](FileView& f) { f.put<float>(f.h.quantiser_off + 4, std::nanf("")); },
       "mmap index: bad quantiser"},
      {"a quantiser of float16 rows", &half, [](FileView& f) { f.h.quantiser_off = 4096; },
       "mmap index: quantiser without int8 rows"},
      {"no re-ranking rows", &half, [](FileView& f) { f.h.rerank_off = 0; },
       "mmap index: re-ranking rows out of range"},
      {"re-ranking rows past the end", &int8, [](FileView& f) { f.h.rerank_off += 4096; },
       "mmap index: re-ranking rows out of range"},
      {"misaligned re-ranking rows", &half, [](FileView& f) { f.h.rerank_off -= 1; },
       "mmap index: re-ranking rows out of range"},
      {"float16 records read as float32 rows", &half, [](FileView& f) { f.h.row_form = 0; },
       "mmap index: bad l0 layout"},
      {"re-ranking rows of float32 rows", &dot, [](FileView& f) { f.h.rerank_off = 4096; },
       "mmap index: re-ranking rows of float32 rows"},
  };
  for (const Case& c : cases) {
    // Each case mutates a fresh copy of an intact file, so damage does not carry over. The index
    // is destroyed inside the lambda, before the next case reuses the path.
    const std::string copy = qvtest::mutated_copy(*c.file, dir.file("copy"), c.mutate);
    EXPECT_EQ(qvtest::error_of([&] { ghnsw::Index index(copy, 0); }), c.message) << c.name;
  }
}

}  // namespace
