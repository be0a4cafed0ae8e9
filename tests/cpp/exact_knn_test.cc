// exact_knn against the plain scan it must equal bit for bit: every row offered in increasing order
// to a max-heap of kk (distance, row) pairs. Random shapes and data chosen to stress the filter:
// ties, near-duplicates, huge and tiny magnitudes, NaN and infinity, every instruction set.
// QV_EXACT_KNN_QUERIES sets the number of queries (bench/exact_knn_verify.py runs a million).
#include "index/exact_knn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "index/distance.h"

namespace {

using ghnsw::FilterIsa;

void plain_scan(const float* x, std::size_t n, std::size_t dim, const float* q, std::size_t nq,
                std::size_t kk, int32_t* idx, float* dist) {
  for (std::size_t qi = 0; qi < nq; ++qi) {
    std::vector<std::pair<float, int32_t>> heap;
    for (std::size_t j = 0; j < n; ++j) {
      const float d = ghnsw::l2_sqr(q + qi * dim, x + j * dim, dim);
      if (heap.size() < kk) {
        heap.emplace_back(d, static_cast<int32_t>(j));
        std::push_heap(heap.begin(), heap.end());
      } else if (d < heap.front().first) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = {d, static_cast<int32_t>(j)};
        std::push_heap(heap.begin(), heap.end());
      }
    }
    for (std::size_t pos = heap.size(); pos-- > 0;) {
      std::pop_heap(heap.begin(), heap.end());
      idx[qi * kk + pos] = heap.back().second;
      dist[qi * kk + pos] = heap.back().first;
      heap.pop_back();
    }
  }
}

// kInfinite rows keep a valid heap (infinite distances still order), kNaN ones break its order.
enum class Data { kNormal, kGrid, kClustered, kWideRange, kInfinite, kNaN };
constexpr std::size_t kKinds = 6;
const char* const kDataNames[] = {"normal", "grid", "clustered", "wide range", "infinite", "NaN"};

// n rows then nq queries of dim values; some queries repeat rows exactly.
std::vector<float> make_values(Data kind, std::size_t rows, std::size_t dim, std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<double> uniform;
  std::vector<float> v(rows * dim);
  std::vector<float> centres(8 * dim);
  for (float& c : centres) c = 10 * normal(rng);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t centre = rng() % 8;
    const bool odd_row = rng() % 16 == 0;
    for (std::size_t i = 0; i < dim; ++i) {
      float& out = v[r * dim + i];
      switch (kind) {
        case Data::kNormal: out = normal(rng); break;
        case Data::kGrid: out = static_cast<float>(rng() % 3); break;
        case Data::kClustered: out = centres[centre * dim + i] + 1e-3f * normal(rng); break;
        case Data::kWideRange:
          out = static_cast<float>((rng() % 2 ? 1 : -1) * std::pow(10.0, -30 + 48 * uniform(rng)));
          break;
        case Data::kInfinite:
        case Data::kNaN: {
          const float unusual[] = {std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::quiet_NaN()};
          const std::size_t choices = kind == Data::kNaN ? 3 : 2;
          out = odd_row && rng() % 4 == 0 ? unusual[rng() % choices] : normal(rng);
          break;
        }
      }
    }
  }
  return v;
}

std::size_t from_env(const char* name, std::size_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : otherwise;
}

// Equal bits, except that any NaN equals any NaN: which NaN a kernel call returns depends on how
// the compiler ordered the operands of its additions, which differs between the one-row and the
// several-row entry points of the kernel (both of which the plain scan used).
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) ? !std::isnan(b[i]) : std::memcmp(&a[i], &b[i], 4) != 0) return false;
  }
  return true;
}

TEST(ExactKnn, EqualsThePlainScanBitForBit) {
  const std::size_t budget = from_env("QV_EXACT_KNN_QUERIES", 20000);
  std::mt19937_64 rng(from_env("QV_EXACT_KNN_SEED", 7));
  const FilterIsa isas[] = {FilterIsa::kAvx512, FilterIsa::kAvx2, FilterIsa::kSse};
  std::size_t queries = 0, cases = 0;
  while (queries < budget) {
    const Data kind = static_cast<Data>(cases % kKinds);
    const std::size_t dim = rng() % 10 == 0 ? 784 : rng() % 81;
    const std::size_t n = rng() % 4 == 0 ? rng() % 40 : rng() % (dim > 100 ? 1200 : 3000);
    const std::size_t nq = rng() % 64 == 0 ? 1000 + rng() % 100 : 1 + rng() % 40;  // > one chunk
    const std::size_t k = 1 + (rng() % 3 == 0 ? rng() % (n + 5) : rng() % 12);
    const std::size_t kk = std::min(k, n);
    std::vector<float> x = make_values(kind, n, dim, rng);
    std::vector<float> q = make_values(kind, nq, dim, rng);
    for (std::size_t qi = 0; qi < nq && n > 0; qi += 3) {
      std::copy_n(x.data() + (rng() % n) * dim, dim, q.data() + qi * dim);
    }
    std::vector<int32_t> want_idx(nq * kk), got_idx(nq * kk);
    std::vector<float> want_dist(nq * kk), got_dist(nq * kk);
    plain_scan(x.data(), n, dim, q.data(), nq, kk, want_idx.data(), want_dist.data());
    const std::size_t isa = cases / kKinds % 3;  // every data kind meets every instruction set
    ghnsw::exact_knn(x.data(), n, dim, q.data(), nq, kk, got_idx.data(), got_dist.data(), isas[isa]);
    ASSERT_TRUE(got_idx == want_idx && same_bits(got_dist, want_dist))
        << "case " << cases << ": " << kDataNames[cases % kKinds] << " data, n " << n << ", dim " << dim
        << ", nq " << nq << ", k " << k << ", instruction set " << isa;
    queries += nq;
    ++cases;
  }
  if (std::getenv("QV_EXACT_KNN_QUERIES") != nullptr) {
    std::printf("exact_knn equals the plain scan on %zu queries in %zu cases\n", queries, cases);
  }
}

}  // namespace
