// ghnsw::RowCodec: the one description of how a segment stores its rows and weighs them: the
// form of a stored row (its bytes and their alignment), the metric, how a float32 query is
// prepared for the distance on stored rows, that distance (the search's hot kernel), and the
// conversions between float32 values and stored rows.
//
// The segment (ghnsw::Index), the builder (ghnsw::GraphBuilder) and the layout (IndexLayout) take
// their row size and distance from a codec; nothing else in the index spells a row's bytes or
// kernel. A codec is a small value (form, metric, dim), copied freely; every member is pure and
// thread-safe. Distances dispatch on the form once per call, outside the kernel's loop, so a
// batch of rows costs what the kernel alone costs.
//
// The one form today is float32 under squared L2: a stored row is the dim float32 values as
// given (4 * dim bytes, 4-byte aligned), a prepared query is the query itself, and both
// distances are the kernels of index/distance.h, bit for bit (l2_sqr for one row, l2_sqr_ids for
// several); encode and decode copy. A form with other codes adds its own row size, a prepared
// query (for example the query in the codes' scale), a kernel on codes, and its decode.
//
// distance() weighs stored rows; exact_distances() weighs float32 rows under the same metric,
// which is what a build over float32 input rows, or a re-rank of candidates found on codes,
// needs. For float32 rows the two are the same kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "index/distance.h"
#include "index/index_file_header.h"

namespace ghnsw {

// How a row is stored.
enum class RowForm : uint8_t { kFloat32 };
// What a distance measures: squared L2.
enum class Metric : uint8_t { kL2 };

// A float32 query in the form distance() takes; it may point into the query it was prepared
// from, or into the scratch given to prepare(), and lives as long as both.
struct PreparedQuery {
  const void* data;
};

class RowCodec {
 public:
  RowCodec(RowForm form, Metric metric, uint64_t dim) : form_(form), metric_(metric), dim_(dim) {}
  // The rows of a file with this header: every version-1 file holds float32 rows under L2.
  static RowCodec of(const IndexFileHeader& h) {
    return RowCodec(RowForm::kFloat32, Metric::kL2, h.dim);
  }

  RowForm form() const { return form_; }
  Metric metric() const { return metric_; }
  uint64_t dim() const { return dim_; }
  bool operator==(const RowCodec&) const = default;

  // Bytes of one stored row, and the alignment its start needs.
  uint64_t row_bytes() const { return sizeof(float) * dim_; }
  uint64_t row_align() const { return alignof(float); }

  // `query` (dim floats) as distance() takes it; `scratch` holds what the prepared form needs
  // beyond the query itself (nothing for float32 rows).
  PreparedQuery prepare(const float* query, std::vector<uint8_t>& scratch) const {
    (void)scratch;
    return {query};
  }

  // The distance between a prepared query and one stored row. (Each switch lists every form or
  // metric without a default, so that a new one is a compiler warning wherever it needs a case;
  // a codec never holds a value outside its enumerations, so the end of a switch is unreachable
  // and the compiler drops the test of the form while there is one.)
  float distance(PreparedQuery query, const uint8_t* row) const {
    switch (form_) {
      case RowForm::kFloat32:
        return exact_distance(floats(query), reinterpret_cast<const float*>(row));
    }
    __builtin_unreachable();
  }
  // out[j] = distance(query, row_of(ids[j])) for j < count, several rows at a time; row_of maps
  // an id to its stored row (const uint8_t*).
  template <typename RowOf>
  void distances(PreparedQuery query, const uint32_t* ids, std::size_t count, RowOf row_of,
                 float* out) const {
    switch (form_) {
      case RowForm::kFloat32:
        exact_distances(
            floats(query), ids, count,
            [&row_of](uint32_t v) { return reinterpret_cast<const float*>(row_of(v)); }, out);
        return;
    }
    __builtin_unreachable();
  }

  // The metric on float32 rows: between `a` and `b`, and out[j] between `query` and
  // row_of(ids[j]) (const float*) for j < count.
  float exact_distance(const float* a, const float* b) const {
    switch (metric_) {
      case Metric::kL2:
        return l2_sqr(a, b, dim_);
    }
    __builtin_unreachable();
  }
  template <typename RowOf>
  void exact_distances(const float* query, const uint32_t* ids, std::size_t count, RowOf row_of,
                       float* out) const {
    switch (metric_) {
      case Metric::kL2:
        l2_sqr_ids(query, ids, count, dim_, row_of, out);
        return;
    }
    __builtin_unreachable();
  }

  // A stored row from dim float32 values, and the values back from a stored row.
  void encode(const float* values, uint8_t* row) const { std::memcpy(row, values, row_bytes()); }
  void decode(const uint8_t* row, float* values) const { std::memcpy(values, row, row_bytes()); }

 private:
  static const float* floats(PreparedQuery query) { return static_cast<const float*>(query.data); }

  RowForm form_;
  Metric metric_;
  uint64_t dim_;
};

}  // namespace ghnsw
