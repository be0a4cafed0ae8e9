// Scaling rows to unit length, for collections compared by the angle between rows.
//
// The norm is summed in double, in index order, and every component is divided by it in double
// and rounded once to float32: the result is the correctly rounded quotient of each component by
// the (double) norm, so it depends on no instruction set, and it needs no wider copy of the rows,
// only one scalar per row. A row is zero exactly when all its components are zero (the square
// of the smallest float32 is still a normal double), and such a row has no direction: the
// functions refuse it by returning false and leave `out` unwritten.
#pragma once

#include <cstddef>

namespace ghnsw {

// out[i] = in[i] / |in| for i < n; false (and nothing written) when every in[i] is zero. `in`
// and `out` may be the same array.
bool unit_row(const float* in, float* out, std::size_t n);

// Whether any component of the n values is nonzero (a row unit_row accepts).
bool has_direction(const float* in, std::size_t n);

}  // namespace ghnsw
