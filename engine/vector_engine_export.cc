// VectorEngine: what a tool reads of a whole collection: its alive rows in order, and a check of
// every segment it serves.
//
// Both answer from one snapshot, so an export taken while writers run is a state the collection
// had. A row counts as alive when it is not flagged and not hidden by an interrupted upsert (main)
// or compaction (delta); a main row also needs its id to have no alive row in the delta (the
// delta's row is the newer one).

#include "engine/nearest_rows.h"
#include "engine/vector_engine.h"
#include "index/index_verify.h"

namespace ghnsw_mgr {
namespace {

// A segment as the export reads it: its index (or null) and its hidden rows (or null).
struct Rows {
  const ghnsw::Index* segment;
  const uint8_t* hidden;

  bool alive(uint64_t v) const {
    return !segment->is_deleted(v) && (hidden == nullptr || hidden[v] == 0);
  }
  bool alive(const std::string& id) const {
    if (segment == nullptr) return false;
    const auto it = segment->ext_to_node().find(id);
    return it != segment->ext_to_node().end() && alive(it->second);
  }
};

void append_alive(Rows rows, Rows newer, bool with_rows, uint64_t dim, AliveRows& out) {
  const ghnsw::Index* segment = rows.segment;
  if (segment == nullptr) return;
  const std::vector<std::string>& ids = segment->external_ids();
  for (uint64_t v = 0; v < segment->n() && v < ids.size(); ++v) {
    if (!rows.alive(v) || newer.alive(ids[v])) continue;
    out.ids.push_back(ids[v]);
    if (with_rows) {
      out.rows.resize(out.rows.size() + dim);
      segment->decode_row(v, out.rows.data() + out.rows.size() - dim);
    }
  }
}

}  // namespace

AliveRows VectorEngine::alive_rows(bool with_rows) {
  const std::shared_ptr<const Snapshot> snapshot = current_snapshot();
  const Rows main{snapshot->main.index.get(), hidden_main_rows(*snapshot)};
  const Rows delta{snapshot->delta.index.get(), hidden_delta_rows(*snapshot)};
  AliveRows out;
  append_alive(main, delta, with_rows, dim_, out);
  append_alive(delta, Rows{nullptr, nullptr}, with_rows, dim_, out);
  return out;
}

std::vector<std::string> VectorEngine::verify() {
  const std::shared_ptr<const Snapshot> snapshot = current_snapshot();
  std::vector<std::string> problems;
  const auto check = [&](const ghnsw::Index* segment, const std::string& path) {
    if (segment == nullptr) return;
    for (std::string& line : ghnsw::verify_index(*segment)) problems.push_back(path + ": " + line);
  };
  check(snapshot->main.index.get(), main_path_);
  check(snapshot->delta.index.get(), delta_path_);
  return problems;
}

}  // namespace ghnsw_mgr
