#include "engine/allowed_ids.h"

#include <algorithm>
#include <utility>

namespace ghnsw_mgr {

namespace {

// Whether `kept` was made from the object `p` owns (compared by control block, which an expired
// weak_ptr keeps alive: a new object at the same address never matches).
template <typename T, typename U>
bool same_owner(const std::weak_ptr<T>& kept, const std::shared_ptr<U>& p) {
  return !kept.owner_before(p) && !p.owner_before(kept);
}

// Drops the entries whose object no longer lives.
template <typename Kept, typename Key>
void drop_expired(std::vector<Kept>& kept, Key Kept::*key) {
  std::erase_if(kept, [key](const Kept& entry) { return (entry.*key).expired(); });
}

uint64_t alive_nodes(const ghnsw::Index* segment, const AdmittedNodes* admitted) {
  if (segment == nullptr) return 0;
  return std::count_if(admitted->nodes.begin(), admitted->nodes.end(),
                       [segment](uint32_t v) { return !segment->is_deleted(v); });
}

}  // namespace

SearchableSegments AdmittedRows::segments(const Snapshot& s) const {
  const auto searchable = [](const ghnsw::Index* segment, const AdmittedNodes* admitted) {
    if (segment == nullptr) return SearchableSegment{};
    return SearchableSegment{segment, admitted->excluded.data(), &admitted->nodes};
  };
  return {searchable(s.main.index.get(), main.get()), searchable(s.delta.index.get(), delta.get())};
}

AllowedIds::AllowedIds(std::vector<std::string> ids) : ids_(std::move(ids)) {}

std::shared_ptr<const AdmittedRows> AllowedIds::admitted(
    const std::shared_ptr<const Snapshot>& snapshot) const {
  const std::lock_guard<std::mutex> guard(mutex_);
  for (const KeptRows& kept : kept_rows_) {
    if (same_owner(kept.snapshot, snapshot)) return kept.rows;
  }
  drop_expired(kept_rows_, &KeptRows::snapshot);
  drop_expired(kept_nodes_, &KeptNodes::segment);
  auto rows = std::make_shared<AdmittedRows>();
  rows->main = nodes_of(snapshot->main.index, hidden_main_rows(*snapshot));
  rows->delta = nodes_of(snapshot->delta.index, hidden_delta_rows(*snapshot));
  rows->alive = alive_nodes(snapshot->main.index.get(), rows->main.get()) +
                alive_nodes(snapshot->delta.index.get(), rows->delta.get());
  kept_rows_.push_back({snapshot, rows});
  return rows;
}

std::shared_ptr<const AdmittedNodes> AllowedIds::nodes_of(
    const std::shared_ptr<ghnsw::Index>& segment, const uint8_t* hidden) const {
  if (segment == nullptr) return nullptr;
  if (hidden != nullptr) return build_nodes(*segment, hidden);
  for (const KeptNodes& kept : kept_nodes_) {
    if (same_owner(kept.segment, segment)) return kept.nodes;
  }
  std::shared_ptr<const AdmittedNodes> nodes = build_nodes(*segment, nullptr);
  kept_nodes_.push_back({segment, nodes});
  return nodes;
}

std::shared_ptr<const AdmittedNodes> AllowedIds::build_nodes(const ghnsw::Index& segment,
                                                             const uint8_t* hidden) const {
  auto admitted = std::make_shared<AdmittedNodes>();
  admitted->excluded.assign(segment.n(), 1);
  for (const std::string& id : ids_) {
    const auto it = segment.ext_to_node().find(id);
    if (it != segment.ext_to_node().end()) admitted->excluded[it->second] = 0;
  }
  for (uint64_t v = 0; v < segment.n(); ++v) {
    if (hidden != nullptr && hidden[v] != 0) admitted->excluded[v] = 1;
    if (admitted->excluded[v] == 0) admitted->nodes.push_back(static_cast<uint32_t>(v));
  }
  return admitted;
}

}  // namespace ghnsw_mgr
