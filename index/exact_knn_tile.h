// One register tile of the candidate filter of exact_knn.cc: for kTileRows packed rows and NQ
// queries, R = y_row + sum_i x_i * q'_i (q' = -2q), and a mask per query of the rows whose R does
// not prove them too far to matter.
//
// No include guard on purpose: exact_knn.cc includes this file once per instruction set, each time
// inside its own namespace and `#pragma GCC target`, after defining
//   V, kLanes, kMaxQueries, vzero(), vload(p), vstore(p, v), vbroadcast(p),
//   vfma(a, b, c) (= a * b + c), vadd(a, b) and vkeep(r, t) (bit l set unless t < r[l] <= FLT_MAX).
// Each accumulator is one sequential chain over i; the error bound in exact_knn.cc counts its
// roundings (one per fused step, or two where the multiply and add are separate, plus the add of y).

constexpr std::size_t kVectors = kTileRows / kLanes;

// panel: dim x kTileRows floats (row r of the tile at offset r of each group of kTileRows);
// dims: the `count` coordinates taken, in increasing order (the others are zero in every query
// of the group, so their products would add exact zeros); queries: count x NQ floats (query g at
// offset g); y: kTileRows floats; thresholds: NQ floats. Writes R to r_out (NQ x kTileRows).
template <int NQ>
void tile(const float* panel, const uint32_t* dims, std::size_t count, const float* queries,
          const float* y, const float* thresholds, uint32_t* keep, float* r_out) {
  V acc[NQ][kVectors];
#pragma GCC unroll 16
  for (int g = 0; g < NQ; ++g) {
#pragma GCC unroll 16
    for (std::size_t v = 0; v < kVectors; ++v) acc[g][v] = vzero();
  }
  for (std::size_t a = 0; a < count; ++a) {
    const float* column = panel + static_cast<std::size_t>(dims[a]) * kTileRows;
    V p[kVectors];
#pragma GCC unroll 16
    for (std::size_t v = 0; v < kVectors; ++v) p[v] = vload(column + v * kLanes);
#pragma GCC unroll 16
    for (int g = 0; g < NQ; ++g) {
      const V b = vbroadcast(queries + a * NQ + g);
#pragma GCC unroll 16
      for (std::size_t v = 0; v < kVectors; ++v) acc[g][v] = vfma(p[v], b, acc[g][v]);
    }
  }
#pragma GCC unroll 16
  for (int g = 0; g < NQ; ++g) {
    const V t = vbroadcast(thresholds + g);
    uint32_t mask = 0;
#pragma GCC unroll 16
    for (std::size_t v = 0; v < kVectors; ++v) {
      const V r = vadd(acc[g][v], vload(y + v * kLanes));
      vstore(r_out + g * kTileRows + v * kLanes, r);
      mask |= vkeep(r, t) << (v * kLanes);
    }
    keep[g] = mask;
  }
}

// Queries packed NQ to a group (1 <= nq <= kMaxQueries), see tile.
void tile_any(int nq, const float* panel, const uint32_t* dims, std::size_t count,
              const float* queries, const float* y, const float* thresholds, uint32_t* keep,
              float* r_out) {
  [&]<int... I>(std::integer_sequence<int, I...>) {
    ((nq == I + 1 ? tile<I + 1>(panel, dims, count, queries, y, thresholds, keep, r_out)
                  : void()),
     ...);
  }(std::make_integer_sequence<int, kMaxQueries>());
}
