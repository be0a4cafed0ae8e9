// The register tiles of exact_knn's candidate filter, one set per instruction set, and the
// packing of rows they read. A tile takes kTileRows rows and up to max_queries queries and gives,
// per query, R = y_row + sum_i x_i * (-2 q_i) for each row, and a mask of the rows not provably
// too far: bit r is set unless T < R[r] <= FLT_MAX, for the query's threshold T.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/exact_knn.h"

namespace ghnsw::knn_filter {

constexpr std::size_t kTileRows = 32;  // rows of one tile, one bit each in a mask

struct TileKernel {
  // run(nq, panel, dims, count, queries, y, thresholds, keep, r_out): panel holds the tile's rows
  // as dim x kTileRows floats (pack_rows); dims the `count` coordinates taken, increasing (the
  // others are zero in every query, so their products would add exact zeros); queries their
  // count x nq scaled values (-2 q, query g at offset g); y and r_out kTileRows floats per query,
  // thresholds and keep one value per query.
  void (*run)(int nq, const float* panel, const uint32_t* dims, std::size_t count,
              const float* queries, const float* y, const float* thresholds, uint32_t* keep,
              float* r_out);
  int max_queries;
};

// The widest tiles the processor runs, no wider than `isa` asks (AVX-512 or AVX2 with FMA, SSE).
TileKernel tile_kernel(FilterIsa isa);

// Rows [first, end) of x into tiles of kTileRows, each dim x kTileRows floats, at panel; the rows
// of the last tile past `end` are zero.
void pack_rows(const float* x, std::size_t dim, std::size_t first, std::size_t end, float* panel);

}  // namespace ghnsw::knn_filter
