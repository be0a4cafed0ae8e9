// The body of one register tile (see filter_tiles.h), written once for every instruction set.
//
// No include guard on purpose: filter_tiles.cc includes this file once per instruction set, each
// time inside its own namespace and `#pragma GCC target`, after defining
//   V, kLanes, kMaxQueries, vzero(), vload(p), vstore(p, v), vbroadcast(p),
//   vfma(a, b, c) (= a * b + c), vadd(a, b) and vkeep(r, t) (bit l set unless t < r[l] <= FLT_MAX).
// Each accumulator is one sequential chain over the coordinates; the error bound in exact_knn.cc
// counts its roundings (one per fused step, or two where the multiply and add are separate, plus
// the add of y).

constexpr std::size_t kVectors = kTileRows / kLanes;

// One tile of NQ queries; arguments as TileKernel::run.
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

// TileKernel::run: the tile of nq queries, 1 <= nq <= kMaxQueries.
void tile_any(int nq, const float* panel, const uint32_t* dims, std::size_t count,
              const float* queries, const float* y, const float* thresholds, uint32_t* keep,
              float* r_out) {
  [&]<int... I>(std::integer_sequence<int, I...>) {
    ((nq == I + 1 ? tile<I + 1>(panel, dims, count, queries, y, thresholds, keep, r_out)
                  : void()),
     ...);
  }(std::make_integer_sequence<int, kMaxQueries>());
}
