// VectorEngine: incremental ingest (init, ingest).
#include <cmath>
#include <stdexcept>

#include "engine/file_replace.h"
#include "engine/vector_engine.h"

namespace ghnsw_mgr {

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
  writer_.append(external_id, vec);
}

void VectorEngine::require_finite(const char* operation, const float* vec, uint64_t dim) {
  for (uint64_t i = 0; i < dim; ++i) {
    const double value = vec[i];
    if (std::isnan(value) || value > kMaxAbsComponent || value < -kMaxAbsComponent) {
      throw std::runtime_error(std::string(operation) + ": vector contains NaN/Inf at index " +
                               std::to_string(i));
    }
  }
}

}  // namespace ghnsw_mgr
