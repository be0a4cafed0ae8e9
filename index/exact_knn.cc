#include "index/exact_knn.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "index/distance.h"

// Why a skipped row is exactly a row the plain scan would not have kept.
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

namespace ghnsw {

namespace {

constexpr std::size_t kTileRows = 32;        // rows of one register tile, one bit each in a mask
constexpr std::size_t kQueryChunk = 1024;    // queries sharing one packing of the rows
constexpr std::size_t kBlockBytes = 512 * 1024;  // packed rows kept in cache for a query chunk

#pragma GCC push_options
#pragma GCC target("avx512f,fma")
namespace avx512 {
using V = __m512;
constexpr std::size_t kLanes = 16;
constexpr int kMaxQueries = 12;  // 24 accumulators + 2 rows + 1 broadcast of 32 registers
inline V vzero() { return _mm512_setzero_ps(); }
inline V vload(const float* p) { return _mm512_loadu_ps(p); }
inline void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
inline V vbroadcast(const float* p) { return _mm512_set1_ps(*p); }
inline V vfma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
inline V vadd(V a, V b) { return _mm512_add_ps(a, b); }
inline uint32_t vkeep(V r, V t) {
  return _mm512_cmp_ps_mask(r, t, _CMP_NGT_UQ) |
         _mm512_cmp_ps_mask(r, _mm512_set1_ps(FLT_MAX), _CMP_NLE_UQ);
}
#include "index/exact_knn_tile.h"
}  // namespace avx512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
using V = __m256;
constexpr std::size_t kLanes = 8;
constexpr int kMaxQueries = 2;  // 8 accumulators + 4 rows + 1 broadcast of 16 registers
inline V vzero() { return _mm256_setzero_ps(); }
inline V vload(const float* p) { return _mm256_loadu_ps(p); }
inline void vstore(float* p, V v) { _mm256_storeu_ps(p, v); }
inline V vbroadcast(const float* p) { return _mm256_broadcast_ss(p); }
inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
inline V vadd(V a, V b) { return _mm256_add_ps(a, b); }
inline uint32_t vkeep(V r, V t) {
  const V keep = _mm256_or_ps(_mm256_cmp_ps(r, t, _CMP_NGT_UQ),
                              _mm256_cmp_ps(r, _mm256_set1_ps(FLT_MAX), _CMP_NLE_UQ));
  return static_cast<uint32_t>(_mm256_movemask_ps(keep));
}
#include "index/exact_knn_tile.h"
}  // namespace avx2
#pragma GCC pop_options

namespace sse {
using V = __m128;
constexpr std::size_t kLanes = 4;
constexpr int kMaxQueries = 1;
inline V vzero() { return _mm_setzero_ps(); }
inline V vload(const float* p) { return _mm_loadu_ps(p); }
inline void vstore(float* p, V v) { _mm_storeu_ps(p, v); }
inline V vbroadcast(const float* p) { return _mm_set1_ps(*p); }
inline V vfma(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }  // two roundings
inline V vadd(V a, V b) { return _mm_add_ps(a, b); }
inline uint32_t vkeep(V r, V t) {
  const V keep = _mm_or_ps(_mm_cmpngt_ps(r, t), _mm_cmpnle_ps(r, _mm_set1_ps(FLT_MAX)));
  return static_cast<uint32_t>(_mm_movemask_ps(keep));
}
#include "index/exact_knn_tile.h"
}  // namespace sse

struct TileKernel {
  void (*run)(int, const float*, const uint32_t*, std::size_t, const float*, const float*,
              const float*, uint32_t*, float*);
  int max_queries;
};

TileKernel tile_kernel(FilterIsa isa) {
  const bool fma = __builtin_cpu_supports("fma");
  const bool avx512 = fma && __builtin_cpu_supports("avx512f");
  const bool avx2 = fma && __builtin_cpu_supports("avx2");
  if (avx512 && (isa == FilterIsa::kBest || isa == FilterIsa::kAvx512)) {
    return {avx512::tile_any, avx512::kMaxQueries};
  }
  if (avx2 && (isa == FilterIsa::kBest || isa == FilterIsa::kAvx2)) {
    return {avx2::tile_any, avx2::kMaxQueries};
  }
  return {sse::tile_any, sse::kMaxQueries};
}

constexpr float kInf = std::numeric_limits<float>::infinity();

float round_up(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, kInf);
  return f;
}
float round_down(double v) { return -round_up(-v); }

// Squares of floats are exact in double; the sum's order does not matter to the bound.
double sum_of_squares(const float* v, std::size_t dim) {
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

using Pair = std::pair<float, int32_t>;  // (distance, row), ordered lexicographically

// The kk smallest (distance, row) pairs of one query; an equal distance never displaces the top.
class NearestRows {
 public:
  explicit NearestRows(std::size_t kk) : kk_(kk) { heap_.reserve(kk); }

  bool full() const { return heap_.size() == kk_; }
  float top() const { return heap_.front().first; }

  void offer(float d, std::size_t row) {
    if (heap_.size() < kk_) {
      heap_.emplace_back(d, static_cast<int32_t>(row));
      std::push_heap(heap_.begin(), heap_.end());
    } else if (d < heap_.front().first) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = Pair(d, static_cast<int32_t>(row));
      std::push_heap(heap_.begin(), heap_.end());
    }
  }

  // Writes the pairs ascending and empties the heap.
  void drain(int32_t* out_idx, float* out_dist) {
    for (std::size_t pos = heap_.size(); pos-- > 0;) {
      std::pop_heap(heap_.begin(), heap_.end());
      out_idx[pos] = heap_.back().second;
      out_dist[pos] = heap_.back().first;
      heap_.pop_back();
    }
  }

 private:
  std::size_t kk_;
  std::vector<Pair> heap_;
};

// A row a tile kept for a query, with its R.
struct Kept {
  uint32_t row;
  float r;
};

// The queries of one chunk: scaled copies packed for the tiles, and the state of each query.
// Queries go to the tiles in groups of up to max_queries; a group's tiles take only the
// coordinates where some query of the group is not zero (sparse data has many such zeros).
//
// A kept row is handled in one of two ways:
//  - live: its kernel distance is offered to the heap at once, and T follows the heap's top.
//    That is the plain scan minus rows it would not have admitted, so it holds for any data.
//  - deferred, for a finite query over finite rows, where every kernel distance is a number and
//    the answer is simply the kk smallest (distance, row) pairs: the row waits in `pending`, its
//    upper bound joins `bounds` (the kk smallest seen), and T follows the kk-th upper bound, which
//    falls much sooner than the heap's top. Any row with distance above that bound is not in the
//    answer. Pending rows still under T are offered, in row order, when the rows have all passed
//    (or when too many wait).
class QueryChunk {
 public:
  std::vector<float> packed;       // per group: its coordinates x group size floats
  std::vector<uint32_t> dims;      // per group: its coordinates, in increasing order
  std::vector<std::size_t> dim_counts;  // per group
  std::vector<float> thresholds;   // T per query, +inf until a bound is known

  QueryChunk(const float* x, const float* q, std::size_t count, std::size_t dim, std::size_t kk,
             int max_queries, bool rows_finite, const Margins& margins)
      : packed(count * dim), dims(count * dim), thresholds(count, kInf), x_(x), q_(q), dim_(dim),
        kk_(kk), margins_(margins), nearest_(count, NearestRows(kk)), terms_(count),
        extras_(count), deferred_(count), pending_(count), bounds_(count) {
    const std::size_t group = static_cast<std::size_t>(max_queries);
    for (std::size_t g0 = 0; g0 < count; g0 += group) {
      const std::size_t size = std::min(group, count - g0);
      float* out = packed.data() + g0 * dim;
      uint32_t* taken = dims.data() + g0 * dim;
      std::size_t used = 0;
      for (std::size_t i = 0; i < dim; ++i) {
        bool zero = true;
        for (std::size_t g = 0; g < size; ++g) zero = zero && q[(g0 + g) * dim + i] == 0.0f;
        if (zero) continue;
        for (std::size_t g = 0; g < size; ++g) out[used * size + g] = -2 * q[(g0 + g) * dim + i];
        taken[used++] = static_cast<uint32_t>(i);
      }
      dim_counts.push_back(used);
    }
    for (std::size_t g = 0; g < count; ++g) {
      const double s = sum_of_squares(q + g * dim, dim);
      terms_[g] = margins.query_term(s);
      deferred_[g] = rows_finite && !std::isnan(terms_[g]);
      extras_[g] = margins.query_extra(s);
    }
  }

  // Rows t0 + bit of `mask`, in increasing order, kept for query qi with R values r[bit].
  void take(std::size_t qi, std::size_t t0, uint32_t mask, const float* r,
            const float* row_extras) {
    if (!deferred_[qi]) {
      std::size_t rows[kTileRows], count = 0;
      for (; mask != 0; mask &= mask - 1) rows[count++] = t0 + std::countr_zero(mask);
      offer(qi, rows, count);
      return;
    }
    std::vector<float>& bounds = bounds_[qi];
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t j = t0 + std::countr_zero(mask);
      pending_[qi].push_back({static_cast<uint32_t>(j), r[std::countr_zero(mask)]});
      const float hi = margins_.upper(r[std::countr_zero(mask)], row_extras[j], extras_[qi]);
      if (bounds.size() < kk_) {
        bounds.push_back(hi);
        std::push_heap(bounds.begin(), bounds.end());
      } else if (hi < bounds.front()) {
        std::pop_heap(bounds.begin(), bounds.end());
        bounds.back() = hi;
        std::push_heap(bounds.begin(), bounds.end());
      }
    }
    refresh(qi);
    if (pending_[qi].size() >= kk_ + 256) flush(qi);
  }

  // Offers query qi's pending rows that T still keeps.
  void flush(std::size_t qi) {
    std::size_t rows[kTileRows], count = 0;
    for (const Kept& kept : pending_[qi]) {
      if (kept.r > thresholds[qi] && kept.r <= FLT_MAX) continue;
      rows[count++] = kept.row;
      if (count == kTileRows) {
        offer(qi, rows, count);
        count = 0;
      }
    }
    offer(qi, rows, count);
    pending_[qi].clear();
  }

  void drain(std::size_t qi, int32_t* out_idx, float* out_dist) {
    nearest_[qi].drain(out_idx, out_dist);
  }

 private:
  // Kernel distances of rows (increasing) to query qi, several rows per call, offered in order.
  void offer(std::size_t qi, const std::size_t* rows, std::size_t count) {
    if (count == 0) return;
    const float* query = q_ + qi * dim_;
    const float* ptrs[kTileRows];
    float d[kTileRows];
    for (std::size_t c = 0; c < count; ++c) ptrs[c] = x_ + rows[c] * dim_;
    l2_sqr_rows(query, ptrs, count, dim_, d);
    for (std::size_t c = 0; c < count; ++c) {
      // A NaN in the heap breaks its order, so its top may grow again: skip nothing more.
      if (std::isnan(d[c])) terms_[qi] = std::numeric_limits<double>::quiet_NaN();
      nearest_[qi].offer(d[c], rows[c]);
    }
    refresh(qi);
  }

  void refresh(std::size_t qi) {
    float t = nearest_[qi].full() ? nearest_[qi].top() : kInf;
    if (deferred_[qi] && bounds_[qi].size() == kk_ && bounds_[qi].front() < t) {
      t = bounds_[qi].front();
    }
    thresholds[qi] = margins_.threshold(t, terms_[qi]);
  }

  const float* x_;
  const float* q_;
  std::size_t dim_, kk_;
  const Margins& margins_;
  std::vector<NearestRows> nearest_;
  std::vector<double> terms_;      // Margins::query_term
  std::vector<double> extras_;     // Margins::query_extra, deferred queries only
  std::vector<char> deferred_;
  std::vector<std::vector<Kept>> pending_;
  std::vector<std::vector<float>> bounds_;  // max-heaps of the kk smallest upper bounds
};

// Rows [first, end) into tiles of kTileRows, each dim x kTileRows floats; missing rows are zero.
void pack_rows(const float* x, std::size_t dim, std::size_t first, std::size_t end,
               float* panel) {
  for (std::size_t t0 = first; t0 < end; t0 += kTileRows) {
    float* tile = panel + (t0 - first) * dim;
    std::size_t r = 0;
    for (; r + 4 <= kTileRows && t0 + r + 4 <= end; r += 4) {  // four rows by four coordinates
      const float* row = x + (t0 + r) * dim;
      std::size_t i = 0;
      for (; i + 4 <= dim; i += 4) {
        __m128 a = _mm_loadu_ps(row + i), b = _mm_loadu_ps(row + dim + i);
        __m128 c = _mm_loadu_ps(row + 2 * dim + i), d = _mm_loadu_ps(row + 3 * dim + i);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _mm_storeu_ps(tile + i * kTileRows + r, a);
        _mm_storeu_ps(tile + (i + 1) * kTileRows + r, b);
        _mm_storeu_ps(tile + (i + 2) * kTileRows + r, c);
        _mm_storeu_ps(tile + (i + 3) * kTileRows + r, d);
      }
      for (; i < dim; ++i) {
        for (std::size_t l = 0; l < 4; ++l) tile[i * kTileRows + r + l] = row[l * dim + i];
      }
    }
    for (; r < kTileRows; ++r) {
      const float* row = t0 + r < end ? x + (t0 + r) * dim : nullptr;
      for (std::size_t i = 0; i < dim; ++i) tile[i * kTileRows + r] = row ? row[i] : 0.0f;
    }
  }
}

}  // namespace

void exact_knn(const float* x, std::size_t n, std::size_t dim, const float* q, std::size_t nq,
               std::size_t kk, int32_t* idx, float* dist, FilterIsa isa) {
  if (nq == 0 || kk == 0) return;
  const TileKernel kernel = tile_kernel(isa);
  const Margins margins(dim);
  const std::size_t tiles = (n + kTileRows - 1) / kTileRows;
  std::vector<float> row_terms(tiles * kTileRows, 0.0f), row_extras(n);
  bool rows_finite = true;
  for (std::size_t j = 0; j < n; ++j) {
    const double s = sum_of_squares(x + j * dim, dim);
    row_terms[j] = margins.row_term(s);
    rows_finite = rows_finite && row_terms[j] != -kInf;
    if (rows_finite) row_extras[j] = margins.row_extra(s, row_terms[j]);
  }
  const std::size_t block_tiles =
      std::max<std::size_t>(1, kBlockBytes / (4 * kTileRows * (dim + 1)));
  const std::size_t block_rows = block_tiles * kTileRows;
  std::vector<float> panel(block_rows * dim);
  // Fewer queries at once when each holds many neighbours: about 4M (distance, row) pairs.
  const std::size_t chunk_queries = std::clamp<std::size_t>(
      (std::size_t{1} << 22) / kk, static_cast<std::size_t>(kernel.max_queries), kQueryChunk);
  uint32_t keep[32];
  float r[32 * kTileRows];

  for (std::size_t c0 = 0; c0 < nq; c0 += chunk_queries) {
    const std::size_t count = std::min(chunk_queries, nq - c0);
    QueryChunk chunk(x, q + c0 * dim, count, dim, kk, kernel.max_queries, rows_finite, margins);
    for (std::size_t b0 = 0; b0 < n; b0 += block_rows) {
      const std::size_t b1 = std::min(n, b0 + block_rows);
      pack_rows(x, dim, b0, b1, panel.data());
      for (std::size_t g0 = 0; g0 < count; g0 += kernel.max_queries) {
        const int size = static_cast<int>(std::min<std::size_t>(kernel.max_queries, count - g0));
        for (std::size_t t0 = b0; t0 < b1; t0 += kTileRows) {
          kernel.run(size, panel.data() + (t0 - b0) * dim, chunk.dims.data() + g0 * dim,
                     chunk.dim_counts[g0 / kernel.max_queries], chunk.packed.data() + g0 * dim,
                     row_terms.data() + t0, chunk.thresholds.data() + g0, keep, r);
          const std::size_t rows = std::min(kTileRows, b1 - t0);
          const uint32_t present = rows == 32 ? ~0u : (1u << rows) - 1;
          for (int g = 0; g < size; ++g) {
            const uint32_t mask = keep[g] & present;
            if (mask != 0) chunk.take(g0 + g, t0, mask, r + g * kTileRows, row_extras.data());
          }
        }
      }
    }
    for (std::size_t g = 0; g < count; ++g) {
      chunk.flush(g);
      chunk.drain(g, idx + (c0 + g) * kk, dist + (c0 + g) * kk);
    }
  }
}

}  // namespace ghnsw
