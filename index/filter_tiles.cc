/*
 * Builds three versions of one tile kernel, for 16, 8 and 4 float lanes, and packs the rows those
 * kernels read. Each namespace defines a vector type and thin wrappers, then includes the shared
 * tile body, so the arithmetic is written once. tile_kernel picks a version from the processor's
 * features and returns its entry point together with the number of queries it accepts per call.
 * pack_rows stores each coordinate of 32 rows side by side, which lets a tile load whole vectors
 * of one coordinate and multiply them by a broadcast query value.
 */
#include "index/filter_tiles.h"

#include <immintrin.h>

#include <cfloat>
#include <utility>

namespace ghnsw::knn_filter {

namespace {

// Every function of this block is compiled for the wider instruction set (chosen at run time).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,fma")
#endif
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
// The unordered predicates make NaN in r or t set the bit, and the second compare also keeps +inf.
// With t = 5, r = 5 and r = +inf are kept, while r = 5.5 is dropped.
inline uint32_t vkeep(V r, V t) {
  return _mm512_cmp_ps_mask(r, t, _CMP_NGT_UQ) |
         _mm512_cmp_ps_mask(r, _mm512_set1_ps(FLT_MAX), _CMP_NLE_UQ);
}
#include "index/filter_tile_body.h"
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Every function of this block is compiled for the wider instruction set (chosen at run time).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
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
  // Each compare fills a lane with ones or zeros. movemask then collects the lanes' top bits into
  // 8 bits, which the tile body shifts to the place of its vector.
  const V keep = _mm256_or_ps(_mm256_cmp_ps(r, t, _CMP_NGT_UQ),
                              _mm256_cmp_ps(r, _mm256_set1_ps(FLT_MAX), _CMP_NLE_UQ));
  return static_cast<uint32_t>(_mm256_movemask_ps(keep));
}
#include "index/filter_tile_body.h"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace sse {
using V = __m128;
constexpr std::size_t kLanes = 4;
// One query already needs 32 / 4 = 8 accumulators, so a second would take all 16 SSE registers and
// leave none for the rows.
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
#include "index/filter_tile_body.h"
}  // namespace sse

}  // namespace

TileKernel tile_kernel(FilterIsa isa) {
  // Both wider blocks are compiled with FMA enabled, so a processor with AVX2 but no FMA must not
  // be given them.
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

// Rows [first, end) into tiles of kTileRows, each dim x kTileRows floats; missing rows are zero.
void pack_rows(const float* x, std::size_t dim, std::size_t first, std::size_t end,
               float* panel) {
  for (std::size_t t0 = first; t0 < end; t0 += kTileRows) {
    // Tiles lie back to back, each kTileRows * dim floats: with dim = 3 and first = 64, the tile
    // at t0 = 96 starts at float 96. The panel needs room for whole tiles, even when the last is
    // partly filled.
    float* tile = panel + (t0 - first) * dim;
    std::size_t r = 0;
    for (; r + 4 <= kTileRows && t0 + r + 4 <= end; r += 4) {  // four rows by four coordinates
      const float* row = x + (t0 + r) * dim;
      std::size_t i = 0;
      for (; i + 4 <= dim; i += 4) {
        __m128 a = _mm_loadu_ps(row + i), b = _mm_loadu_ps(row + dim + i);
        __m128 c = _mm_loadu_ps(row + 2 * dim + i), d = _mm_loadu_ps(row + 3 * dim + i);
        // After the transpose, a holds coordinate i of the four rows, b coordinate i + 1, and so
        // on, so each store fills four neighbouring row slots of one coordinate.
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
    // Takes over at the r where the blocks of four stopped. For 70 rows from first = 0, the last
    // tile has 6 rows: four packed as a block, two copied here, and 26 slots zeroed.
    for (; r < kTileRows; ++r) {
      const float* row = t0 + r < end ? x + (t0 + r) * dim : nullptr;
      for (std::size_t i = 0; i < dim; ++i) tile[i * kTileRows + r] = row ? row[i] : 0.0f;
    }
  }
}

}  // namespace ghnsw::knn_filter
