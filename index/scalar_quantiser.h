// ghnsw::ScalarQuantiser: the parameters of the int8 row form, one offset and one scale per
// dimension: a code c in -127..127 stands for offset[d] + scale[d] * c.
//
// learn() takes them from the rows themselves, deterministically: for each dimension the range
// between the 0.1% and 99.9% quantiles of up to 65,536 rows spaced evenly through the set (all
// rows when there are fewer), so that a few outlying values do not stretch the step of every
// other one; its midpoint is the offset and a 254th of it the scale (1 where the range is empty).
// Per dimension, because the spread of real embeddings differs between dimensions by several
// times, and one global step would give the narrow ones few codes. encode() rounds to the
// nearest code and clamps values outside the range to -127 or 127 (never wraps; NaN gives 0);
// decode() is exact float arithmetic (one product, one sum, no contraction), with AVX2 where the
// processor has it, chosen at run time: each value is the same single product and sum on every
// instruction set, so the floats are identical.
//
// In a file the quantiser is a block of dim float32 offsets followed by dim float32 scales.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ghnsw {

struct ScalarQuantiser {
  std::vector<float> offset;
  std::vector<float> scale;

  // From `n` rows of `dim` values, row i at row_of(i).
  static ScalarQuantiser learn(const std::function<const float*(uint64_t)>& row_of, uint64_t n,
                               uint64_t dim);
  // From a quantiser block; an empty quantiser (no offsets) when a value is not finite or a
  // scale is not positive.
  static ScalarQuantiser read(const uint8_t* block, uint64_t dim);
  // Bytes of the block, and the block itself.
  static uint64_t block_bytes(uint64_t dim) { return 8 * dim; }
  void write(uint8_t* block) const;

  void encode(const float* values, int8_t* codes) const;
  void decode(const int8_t* codes, float* values) const;

  bool operator==(const ScalarQuantiser&) const = default;
};

}  // namespace ghnsw
