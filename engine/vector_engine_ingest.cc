// VectorEngine: incremental ingest (init, ingest).
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include <stdexcept>

#include "engine/file_replace.h"
#include "engine/vector_engine.h"
#include "index/unit_rows.h"

namespace ghnsw_mgr {

namespace {
constexpr const char* kZeroRow = "ingest: a zero vector has no direction for cosine";
}  // namespace

// An unknown mode throws before ingest_mode_ or writer_ is touched, so an ingest already pending
// stays as it was.
void VectorEngine::init(const std::string& mode) {
  if (mode == "build") {
    ingest_mode_ = IngestMode::kBuild;
  } else if (mode == "insert") {
    ingest_mode_ = IngestMode::kInsert;
  } else if (mode == "upsert") {
    ingest_mode_ = IngestMode::kUpsert;
  } else {
    throw std::runtime_error("init(mode): mode must be 'build'|'insert'|'upsert'");
  }
  // A file still open stays on disk, unread: init() abandons the ingest pending before it.
  writer_.open(temp_name(index_path_, ".ingest.tmp"), dim_);
}

void VectorEngine::ingest(const std::string& external_id, const float* vec) {
  if (ingest_mode_ == IngestMode::kNone) throw std::runtime_error("ingest: call init() first");
  if (vec == nullptr) throw std::runtime_error("ingest: vec is null");
  require_finite("ingest", vec, dim_);
  if (!unit_rows_) {
    writer_.append(external_id, vec);
    return;
  }
  std::vector<float> unit(dim_);
  if (!ghnsw::unit_row(vec, unit.data(), dim_)) throw std::invalid_argument(kZeroRow);
  writer_.append(external_id, unit.data());
}

void VectorEngine::ingest_rows(const std::vector<std::string>& ids, const float* rows) {
  if (ingest_mode_ == IngestMode::kNone) throw std::runtime_error("ingest: call init() first");
  // An empty batch returns before the null test, so rows may be null when ids is empty.
  if (ids.empty()) return;
  if (rows == nullptr) throw std::runtime_error("ingest: vec is null");
  // A full pass over the batch comes before the first append: a NaN in the last of 1000 rows
  // throws with none of them written. Row r starts at float r * dim_, so with dim_ 4 row 2 covers
  // floats 8 to 11.
  for (uint64_t r = 0; r < ids.size(); ++r) {
    require_finite("ingest", rows + r * dim_, dim_);
    if (unit_rows_ && !ghnsw::has_direction(rows + r * dim_, dim_)) {
      throw std::invalid_argument(kZeroRow);
    }
  }
  if (!unit_rows_) {
    writer_.append_rows(ids, rows);
    return;
  }
  // Row by row through one buffer: scaling needs no copy of the whole batch.
  std::vector<float> unit(dim_);
  for (uint64_t r = 0; r < ids.size(); ++r) {
    // The result can be ignored because the first pass has already refused rows without a
    // direction.
    ghnsw::unit_row(rows + r * dim_, unit.data(), dim_);
    writer_.append(ids[r], unit.data());
  }
}

// Returns the pointer to search with: queries itself when unit_rows_ is off, else scratch, filled
// with the scaled rows. In the second case the caller must keep scratch alive and unresized while
// it searches.
const float* VectorEngine::searchable(const float* queries, uint64_t count,
                                      std::vector<float>& scratch) const {
  if (!unit_rows_) return queries;
  scratch.resize(count * dim_);
  for (uint64_t q = 0; q < count; ++q) {
    if (!ghnsw::unit_row(queries + q * dim_, scratch.data() + q * dim_, dim_)) {
      throw std::invalid_argument("search: row " + std::to_string(q) +
                                  " is a zero vector, which has no direction for cosine");
    }
  }
  return scratch.data();
}

void VectorEngine::require_finite(const char* operation, const float* vec, uint64_t dim) {
  for (uint64_t i = 0; i < dim; ++i) {
    const double value = vec[i];
    // NaN compares false with both bounds, so it needs its own test; a finite component beyond
    // kMaxAbsComponent is refused with the same message.
    if (std::isnan(value) || value > kMaxAbsComponent || value < -kMaxAbsComponent) {
      throw std::runtime_error(std::string(operation) + ": vector contains NaN/Inf at index " +
                               std::to_string(i));
    }
  }
}

}  // namespace ghnsw_mgr
