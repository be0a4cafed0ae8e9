// IEEE-754 half precision (binary16) rows: the conversions of the float16 row form.
//
// to_half rounds to nearest, ties to even, and clamps finite values beyond the largest half
// (65504) to it, so a large value becomes the largest half of its sign, never an infinity; NaN
// stays NaN. from_half is exact (every half is a float). halves_to_floats converts n halves with
// F16C where the processor has it, chosen at run time; the conversion is exact, so every
// instruction set gives the same floats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ghnsw {

uint16_t to_half(float value);
float from_half(uint16_t half);
void halves_to_floats(const uint16_t* halves, std::size_t n, float* out);
// out[j] = l2_sqr(q, the n floats of rows[j]) for j < count, bit for bit (index/distance.h),
// converting the halves as the kernel reads them (F16C with AVX2, four rows at a time, in the
// kernel's lane order) instead of writing the floats out first; without F16C, through
// halves_to_floats and l2_sqr.
void half_l2_rows(const float* q, const uint16_t* const* rows, std::size_t count, std::size_t n,
                  float* out);

}  // namespace ghnsw
