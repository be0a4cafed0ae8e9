/*
 * Maps float rows to int8 codes and back with one linear function per dimension. learn() or read()
 * produces the offset and scale arrays, and write(), encode() and decode() then only read them,
 * with the length of offset as the row length for coding. encode() divides by the scale unchecked,
 * so it relies on learn() and read() giving out only positive finite scales.
 */
#include "index/scalar_quantiser.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "index/distance.h"

namespace ghnsw {
namespace {

constexpr uint64_t kSampleRows = 65536;
constexpr int kMaxCode = 127;

// The target attribute enables AVX2 for this function alone, so it may be called only after the
// run-time check in decode().
__attribute__((target("avx2"))) void decode_avx2(const float* offset, const float* scale,
                                                 const int8_t* codes, std::size_t n,
                                                 float* values) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Loads exactly eight bytes; a full 16-byte load could read past the end of codes.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i));
    const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    const __m256 product = _mm256_mul_ps(_mm256_loadu_ps(scale + i), c);
    _mm256_storeu_ps(values + i, _mm256_add_ps(_mm256_loadu_ps(offset + i), product));
  }
  for (; i < n; ++i) values[i] = offset[i] + scale[i] * static_cast<float>(codes[i]);
}

}  // namespace

ScalarQuantiser ScalarQuantiser::learn(const std::function<const float*(uint64_t)>& row_of,
                                       uint64_t n, uint64_t dim) {
  ScalarQuantiser q;
  q.offset.assign(dim, 0.0f);
  q.scale.assign(dim, 1.0f);
  const uint64_t sample = std::min(n, kSampleRows);
  std::vector<const float*> rows(sample);
  // For n = 131072 this takes rows 0, 2, 4 and so on; when n is at most kSampleRows it takes each
  // row once. The pointers are kept, so they must stay valid through all the passes below.
  for (uint64_t j = 0; j < sample; ++j) rows[j] = row_of(j * n / sample);
  // Sixteen dimensions (a cache line of each row) per pass over the sample rows.
  constexpr uint64_t kColumns = 16;
  std::vector<std::vector<float>> columns(kColumns);
  for (uint64_t first = 0; first < dim; first += kColumns) {
    const uint64_t width = std::min(kColumns, dim - first);
    for (uint64_t k = 0; k < width; ++k) columns[k].clear();
    for (const float* row : rows) {
      for (uint64_t k = 0; k < width; ++k) {
        if (std::isfinite(row[first + k])) columns[k].push_back(row[first + k]);
      }
    }
    for (uint64_t k = 0; k < width; ++k) {
      std::vector<float>& values = columns[k];
      if (values.empty()) continue;
      const uint64_t last = values.size() - 1;
      // With 65,536 finite values last is 65535 and trim is 65, which leaves out 65 values at each
      // end. Up to 1,000 values trim is 0, and the range runs from minimum to maximum.
      const uint64_t trim = last / 1000;
      std::nth_element(values.begin(), values.begin() + trim, values.end());
      const float lo = values[trim];
      std::nth_element(values.begin(), values.begin() + (last - trim), values.end());
      const float hi = values[last - trim];
      const float width_of_range = hi - lo;
      q.offset[first + k] = lo + 0.5f * width_of_range;
      const float scale = width_of_range / (2.0f * kMaxCode);
      // A constant dimension has width 0 and keeps scale 1, so encode() never divides by zero; its
      // value gets code 0 and decodes to the offset.
      if (std::isfinite(scale) && scale > 0.0f) q.scale[first + k] = scale;
    }
  }
  return q;
}

ScalarQuantiser ScalarQuantiser::read(const uint8_t* block, uint64_t dim) {
  ScalarQuantiser q;
  q.offset.resize(dim);
  q.scale.resize(dim);
  std::memcpy(q.offset.data(), block, 4 * dim);
  std::memcpy(q.scale.data(), block + 4 * dim, 4 * dim);
  for (uint64_t d = 0; d < dim; ++d) {
    if (!std::isfinite(q.offset[d]) || !std::isfinite(q.scale[d]) || !(q.scale[d] > 0.0f)) {
      return {};
    }
  }
  return q;
}

void ScalarQuantiser::write(uint8_t* block) const {
  std::memcpy(block, offset.data(), 4 * offset.size());
  std::memcpy(block + 4 * offset.size(), scale.data(), 4 * scale.size());
}

void ScalarQuantiser::encode(const float* values, int8_t* codes) const {
  for (std::size_t d = 0; d < offset.size(); ++d) {
    const float t = (values[d] - offset[d]) / scale[d];
    // NaN must be caught first: clamp would let it through, and converting it to int8_t is
    // undefined. With offset 2 and scale 0.5, the value 3.2 gives t = 2.4, code 2, and decodes to
    // 3.0.
    const float clamped = t != t ? 0.0f : std::clamp(t, -float{kMaxCode}, float{kMaxCode});
    codes[d] = static_cast<int8_t>(std::nearbyint(clamped));
  }
}

void ScalarQuantiser::decode(const int8_t* codes, float* values) const {
  const std::size_t n = offset.size();
  if (best_simd_level() == SimdLevel::kAvx2) {
    return decode_avx2(offset.data(), scale.data(), codes, n, values);
  }
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = offset[i] + scale[i] * static_cast<float>(codes[i]);
  }
}

}  // namespace ghnsw
