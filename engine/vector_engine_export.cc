// VectorEngine: what a tool reads of a whole collection: its alive rows in order, and a check of
// every segment it serves.
//
// Both answer from one snapshot, so an export taken while writers run is a state the collection
// had. A main row counts as alive when it is not flagged, not hidden by an interrupted upsert,
// and its id has no alive row in the delta (the delta's row is the newer one).

#include "engine/vector_engine.h"
#include "index/index_verify.h"

namespace ghnsw_mgr {
namespace {

bool alive_in(const ghnsw::Index* segment, const std::string& id) {
  if (segment == nullptr) return false;
  const auto it = segment->ext_to_node().find(id);
  return it != segment->ext_to_node().end() && !segment->is_deleted(it->second);
}

void append_alive(const ghnsw::Index* segment, const uint8_t* hidden,
                  const ghnsw::Index* newer, bool with_rows, uint64_t dim, AliveRows& out) {
  if (segment == nullptr) return;
  const std::vector<std::string>& ids = segment->external_ids();
  for (uint64_t v = 0; v < segment->n() && v < ids.size(); ++v) {
    if (segment->is_deleted(v) || (hidden != nullptr && hidden[v] != 0)) continue;
    if (alive_in(newer, ids[v])) continue;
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
  const ghnsw::Index* main = snapshot->main.index.get();
  const ghnsw::Index* delta = snapshot->delta.index.get();
  AliveRows out;
  const uint8_t* hidden = snapshot->main_hidden.empty() ? nullptr : snapshot->main_hidden.data();
  append_alive(main, hidden, delta, with_rows, dim_, out);
  append_alive(delta, nullptr, nullptr, with_rows, dim_, out);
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
