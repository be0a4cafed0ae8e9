// ghnsw::RowCodec: the one description of how a segment stores its rows and weighs them: the
// form of a stored row (its bytes and their alignment), the metric, how a float32 query is
// prepared for the distance on stored rows, that distance (the search's hot kernel), and the
// conversions between float32 values and stored rows.
//
// The segment (ghnsw::Index), the builder (ghnsw::GraphBuilder) and the layout (IndexLayout) take
// their row size and distance from a codec; nothing else in the index spells a row's bytes or
// kernel. A codec is a small value (form, metric, dim, and the int8 form's quantiser, shared),
// copied freely; every member is pure and thread-safe. Distances dispatch on the form once per
// call, outside the kernel's loop, so a batch of rows costs what the kernel alone costs.
//
// Forms: float32 (4 * dim bytes: the values as given), float16 (2 * dim bytes, index/float16.h)
// and int8 (dim bytes of codes, index/scalar_quantiser.h). Metrics: squared L2 (the l2_sqr
// kernel) and the inner product as a distance, 1 - dot (1 - inner_product, unnormalised).
//
// exact_distance(s) weigh float32 rows under the metric: the distances a build over float32
// input rows takes, and every distance a search returns. distance(s) weigh stored rows: for
// float32 rows these are the exact kernels themselves; float16 rows are weighed by the same
// kernel on their float32 values (converted exactly, on every instruction set), and int8 codes are
// weighed by the kernels of index/code_kernels.h against a query prepared in the codes' terms
// (query - offset under L2; query * scale and dot(query, offset) under the inner product). Their
// distances approximate the exact ones only as far as the codes approximate the rows. A segment
// of a compact form keeps its float32 rows beside the codes, and a search re-ranks what its walk
// on codes found with exact distances (stores_exact_rows() is false for those forms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "index/code_kernels.h"
#include "index/distance.h"
#include "index/float16.h"
#include "index/index_file_header.h"
#include "index/scalar_quantiser.h"

namespace ghnsw {

// How a row is stored (the value is what a version-2 file's header holds).
enum class RowForm : uint8_t { kFloat32 = 0, kFloat16 = 1, kInt8 = 2 };
// What a distance measures: squared L2, or 1 - dot.
enum class Metric : uint8_t { kL2 = 0, kIp = 1 };

// What a collection asks its segments to be: a form and a metric (the int8 quantiser is learned
// by each build from its rows).
struct RowKind {
  RowForm form = RowForm::kFloat32;
  Metric metric = Metric::kL2;
  bool operator==(const RowKind&) const = default;
  // float32 rows under L2: the rows of a version-1 file.
  bool plain() const { return form == RowForm::kFloat32 && metric == Metric::kL2; }
};

// A float32 query in the form distance() takes (dim floats: the query, or for int8 codes the
// query in the codes' terms), with the constant an int8 inner product adds, and room for the
// rows float16 decodes (kDecodeRows rows of dim floats); the pointers point into the query and
// the scratch given to prepare(), and live as long as those.
struct PreparedQuery {
  const void* data;
  float* room;
  float bias = 0.0f;
};

class RowCodec {
 public:
  // Rows decoded at a time by distances() on a compact form: what the float kernel takes at once.
  static constexpr std::size_t kDecodeRows = 8;

  RowCodec(RowForm form, Metric metric, uint64_t dim,
           std::shared_ptr<const ScalarQuantiser> quantiser = nullptr)
      : form_(form), metric_(metric), dim_(dim), quantiser_(std::move(quantiser)) {}
  RowCodec(RowKind kind, uint64_t dim, std::shared_ptr<const ScalarQuantiser> quantiser = nullptr)
      : RowCodec(kind.form, kind.metric, dim, std::move(quantiser)) {}
  // The form and metric of a file with this header, whose fields the loader has checked; an
  // int8 codec from here has no quantiser yet (enough for sizes, not for rows).
  static RowCodec of(const IndexFileHeader& h) {
    if (h.version != kIndexVersionRows) return RowCodec(RowForm::kFloat32, Metric::kL2, h.dim);
    return RowCodec(static_cast<RowForm>(h.row_form), static_cast<Metric>(h.metric), h.dim);
  }

  RowForm form() const { return form_; }
  Metric metric() const { return metric_; }
  RowKind kind() const { return {form_, metric_}; }
  uint64_t dim() const { return dim_; }
  const ScalarQuantiser* quantiser() const { return quantiser_.get(); }
  bool operator==(const RowCodec& o) const {
    return kind() == o.kind() && dim_ == o.dim_ &&
           (quantiser_ == o.quantiser_ ||
            (quantiser_ != nullptr && o.quantiser_ != nullptr && *quantiser_ == *o.quantiser_));
  }

  // Bytes of one stored row, and the alignment its start needs. (Each switch lists every form or
  // metric without a default, so that a new one is a compiler warning wherever it needs a case;
  // a codec never holds a value outside its enumerations, so the end of a switch is unreachable.)
  uint64_t row_bytes() const {
    switch (form_) {
      case RowForm::kFloat32: return sizeof(float) * dim_;
      case RowForm::kFloat16: return sizeof(uint16_t) * dim_;
      case RowForm::kInt8: return dim_;
    }
    __builtin_unreachable();
  }
  uint64_t row_align() const {
    switch (form_) {
      case RowForm::kFloat32: return alignof(float);
      case RowForm::kFloat16: return alignof(uint16_t);
      case RowForm::kInt8: return 1;
    }
    __builtin_unreachable();
  }
  // Whether the stored rows are the float32 rows (else the segment keeps those for re-ranking).
  bool stores_exact_rows() const { return form_ == RowForm::kFloat32; }

  // `query` (dim floats) as distance() takes it; `scratch` holds what the prepared form needs
  // beyond the query (room for decoded float16 rows, the query in int8 terms).
  PreparedQuery prepare(const float* query, std::vector<uint8_t>& scratch) const {
    switch (form_) {
      case RowForm::kFloat32:
        return {query, nullptr};
      case RowForm::kFloat16: {
        const std::size_t room = sizeof(float) * kDecodeRows * dim_;
        if (scratch.size() < room) scratch.resize(room);
        return {query, reinterpret_cast<float*>(scratch.data())};
      }
      case RowForm::kInt8: {
        if (scratch.size() < sizeof(float) * dim_) scratch.resize(sizeof(float) * dim_);
        float* const terms = reinterpret_cast<float*>(scratch.data());
        const ScalarQuantiser& q = *quantiser_;
        if (metric_ == Metric::kL2) {
          for (uint64_t d = 0; d < dim_; ++d) terms[d] = query[d] - q.offset[d];
          return {terms, nullptr};
        }
        for (uint64_t d = 0; d < dim_; ++d) terms[d] = query[d] * q.scale[d];
        return {terms, nullptr, inner_product(query, q.offset.data(), dim_)};
      }
    }
    __builtin_unreachable();
  }

  // The distance between a prepared query and one stored row.
  float distance(PreparedQuery query, const uint8_t* row) const {
    float out;
    const uint32_t id = 0;
    distances(query, &id, 1, [row](uint32_t) { return row; }, &out);
    return out;
  }
  // out[j] = distance(query, row_of(ids[j])) for j < count, several rows at a time; row_of maps
  // an id to its stored row (const uint8_t*).
  template <typename RowOf>
  void distances(PreparedQuery query, const uint32_t* ids, std::size_t count, RowOf row_of,
                 float* out) const {
    if (stores_exact_rows()) {
      exact_distances(floats(query), ids, count,
                      [&row_of](uint32_t v) { return as_floats(row_of(v)); }, out);
      return;
    }
    if (form_ == RowForm::kInt8) {
      code_distances(query, ids, count, row_of, out);
      return;
    }
    if (metric_ == Metric::kL2) {  // float16 rows: converted as the L2 kernel reads them
      const auto halves_of = [&row_of](uint32_t v) {
        return reinterpret_cast<const uint16_t*>(row_of(v));
      };
      by_ids<const uint16_t*>(ids, count, halves_of, out,
                              [&](const uint16_t* const* rows, std::size_t chunk, float* o) {
                                half_l2_rows(floats(query), rows, chunk, dim_, o);
                              });
      return;
    }
    static constexpr uint32_t kSlots[kDecodeRows] = {0, 1, 2, 3, 4, 5, 6, 7};
    float* const room = query.room;
    const uint64_t dim = dim_;
    for (std::size_t j = 0; j < count; j += kDecodeRows) {
      const std::size_t chunk = count - j < kDecodeRows ? count - j : kDecodeRows;
      for (std::size_t t = 0; t < chunk; ++t) decode(row_of(ids[j + t]), room + t * dim);
      exact_distances(floats(query), kSlots, chunk,
                      [room, dim](uint32_t slot) { return room + slot * dim; }, out + j);
    }
  }

  // The metric on float32 rows: between `a` and `b`, and out[j] between `query` and
  // row_of(ids[j]) (const float*) for j < count.
  float exact_distance(const float* a, const float* b) const {
    switch (metric_) {
      case Metric::kL2: return l2_sqr(a, b, dim_);
      case Metric::kIp: return 1.0f - inner_product(a, b, dim_);
    }
    __builtin_unreachable();
  }
  template <typename RowOf>
  void exact_distances(const float* query, const uint32_t* ids, std::size_t count, RowOf row_of,
                       float* out) const {
    switch (metric_) {
      case Metric::kL2:
        by_ids<const float*>(ids, count, row_of, out,
                             [&](const float* const* rows, std::size_t chunk, float* o) {
                               l2_sqr_rows(query, rows, chunk, dim_, o);
                             });
        return;
      case Metric::kIp:
        by_ids<const float*>(ids, count, row_of, out,
                             [&](const float* const* rows, std::size_t chunk, float* o) {
                               inner_product_rows(query, rows, chunk, dim_, o);
                               for (std::size_t t = 0; t < chunk; ++t) o[t] = 1.0f - o[t];
                             });
        return;
    }
    __builtin_unreachable();
  }

  // A stored row from dim float32 values, and dim float32 values from a stored row: the values
  // themselves for float32 rows, the nearest codes and what they stand for otherwise.
  void encode(const float* values, uint8_t* row) const {
    switch (form_) {
      case RowForm::kFloat32:
        std::memcpy(row, values, row_bytes());
        return;
      case RowForm::kFloat16:
        for (uint64_t d = 0; d < dim_; ++d) {
          const uint16_t half = to_half(values[d]);
          std::memcpy(row + 2 * d, &half, sizeof(half));
        }
        return;
      case RowForm::kInt8:
        quantiser_->encode(values, reinterpret_cast<int8_t*>(row));
        return;
    }
    __builtin_unreachable();
  }
  void decode(const uint8_t* row, float* values) const {
    switch (form_) {
      case RowForm::kFloat32:
        std::memcpy(values, row, row_bytes());
        return;
      case RowForm::kFloat16:
        halves_to_floats(reinterpret_cast<const uint16_t*>(row), dim_, values);
        return;
      case RowForm::kInt8:
        quantiser_->decode(reinterpret_cast<const int8_t*>(row), values);
        return;
    }
    __builtin_unreachable();
  }

 private:
  // The kernels take row pointers and graph code names rows by id: weigh(rows, chunk, out + j)
  // with rows[t] = row_of(ids[j + t]), for chunks of up to 16 ids.
  template <typename Row, typename RowOf, typename Weigh>
  static void by_ids(const uint32_t* ids, std::size_t count, RowOf row_of, float* out,
                     Weigh weigh) {
    constexpr std::size_t kChunk = 16;
    Row rows[kChunk];
    for (std::size_t j = 0; j < count; j += kChunk) {
      const std::size_t chunk = count - j < kChunk ? count - j : kChunk;
      for (std::size_t t = 0; t < chunk; ++t) rows[t] = row_of(ids[j + t]);
      weigh(rows, chunk, out + j);
    }
  }
  template <typename RowOf>
  void code_distances(PreparedQuery query, const uint32_t* ids, std::size_t count, RowOf row_of,
                      float* out) const {
    const SimdLevel level = best_simd_level();
    const auto code_of = [&row_of](uint32_t v) {
      return reinterpret_cast<const int8_t*>(row_of(v));
    };
    const auto weigh = [&](const int8_t* const* rows, std::size_t chunk, float* o) {
      if (metric_ == Metric::kL2) {
        code_l2_rows(floats(query), quantiser_->scale.data(), rows, chunk, dim_, o, level);
      } else {
        code_dot_rows(floats(query), rows, chunk, dim_, o, level);
        for (std::size_t t = 0; t < chunk; ++t) o[t] = 1.0f - (query.bias + o[t]);
      }
    };
    by_ids<const int8_t*>(ids, count, code_of, out, weigh);
  }
  static const float* floats(PreparedQuery query) { return static_cast<const float*>(query.data); }
  static const float* as_floats(const uint8_t* row) { return reinterpret_cast<const float*>(row); }

  RowForm form_;
  Metric metric_;
  uint64_t dim_;
  std::shared_ptr<const ScalarQuantiser> quantiser_;  // int8 rows only
};

}  // namespace ghnsw
