#include "index/exact_knn.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "index/distance.h"
#include "index/filter_bounds.h"
#include "index/filter_tiles.h"
#include "index/nearest_heap.h"

namespace ghnsw {

namespace {

using knn_filter::kInf;
using knn_filter::kTileRows;
using knn_filter::Margins;
using knn_filter::sum_of_squares;

constexpr std::size_t kQueryChunk = 1024;    // queries sharing one packing of the rows
// Below this many queries, reading the rows for their norms and packing costs more than the
// filter saves (one query over 100,000 x 128: 20 ms against 6 ms), so the rows are scanned plainly.
constexpr std::size_t kFewQueries = 4;
constexpr std::size_t kBlockBytes = 512 * 1024;  // packed rows kept in cache for a query chunk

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
        kk_(kk), margins_(margins), nearest_(count, NearestRows<int32_t>(kk)), terms_(count),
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
    const float* ptrs[kTileRows] = {};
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
  std::vector<NearestRows<int32_t>> nearest_;
  std::vector<double> terms_;      // Margins::query_term
  std::vector<double> extras_;     // Margins::query_extra, deferred queries only
  std::vector<char> deferred_;
  std::vector<std::vector<Kept>> pending_;
  std::vector<std::vector<float>> bounds_;  // max-heaps of the kk smallest upper bounds
};

// Every row offered in increasing order, several rows per kernel call.
void plain_scan(const float* x, std::size_t n, std::size_t dim, const float* q, std::size_t nq,
                std::size_t kk, int32_t* idx, float* dist) {
  const float* rows[kTileRows];
  float d[kTileRows];
  for (std::size_t qi = 0; qi < nq; ++qi) {
    NearestRows<int32_t> nearest(kk);
    for (std::size_t j0 = 0; j0 < n; j0 += kTileRows) {
      const std::size_t count = std::min(kTileRows, n - j0);
      for (std::size_t c = 0; c < count; ++c) rows[c] = x + (j0 + c) * dim;
      l2_sqr_rows(q + qi * dim, rows, count, dim, d);
      for (std::size_t c = 0; c < count; ++c) nearest.offer(d[c], j0 + c);
    }
    nearest.drain(idx + qi * kk, dist + qi * kk);
  }
}

}  // namespace

void exact_knn(const float* x, std::size_t n, std::size_t dim, const float* q, std::size_t nq,
               std::size_t kk, int32_t* idx, float* dist, FilterIsa isa) {
  if (nq == 0 || kk == 0) return;
  if (nq < kFewQueries) return plain_scan(x, n, dim, q, nq, kk, idx, dist);
  const knn_filter::TileKernel kernel = knn_filter::tile_kernel(isa);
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
      knn_filter::pack_rows(x, dim, b0, b1, panel.data());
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
