#include "engine/allowed_ids.h"

#include <algorithm>
#include <utility>

namespace ghnsw_mgr {

namespace {

// A segment whose nodes number less than the set's ids divided by this is looked up node by node
// in the set's hash, rather than id by id in the segment's (once the set is reused: see
// allowed_ids.h).
constexpr uint64_t kSmallSegment = 8;
// Changes a set keeps beside the ids it shares with the set it was changed from, at most: past
// this, changed() makes a list of its own, since every later change copies them.
constexpr uint64_t kMostChanges = 1024;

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

// Excludes the rows `hidden` hides (when given) and lists the nodes left, in node order.
void list_nodes(AdmittedNodes& admitted, const uint8_t* hidden) {
  admitted.nodes.clear();
  for (uint64_t v = 0; v < admitted.excluded.size(); ++v) {
    if (hidden != nullptr && hidden[v] != 0) admitted.excluded[v] = 1;
    if (admitted.excluded[v] == 0) admitted.nodes.push_back(static_cast<uint32_t>(v));
  }
}

}  // namespace

SearchableSegments AdmittedRows::segments(const Snapshot& s) const {
  const auto searchable = [](const ghnsw::Index* segment, const AdmittedNodes* admitted) {
    if (segment == nullptr) return SearchableSegment{};
    return SearchableSegment{segment, admitted->excluded.data(), &admitted->nodes};
  };
  return {searchable(s.main.index.get(), main.get()), searchable(s.delta.index.get(), delta.get())};
}

bool AllowedIds::Members::contains(std::string_view id) const {
  std::call_once(hashed, [this] {
    hash.reserve(ids.size());
    for (const std::string& member : ids) hash.insert(member);
  });
  return hash.contains(id);
}

AllowedIds::AllowedIds(std::vector<std::string> ids)
    : base_(std::make_shared<const Members>(std::move(ids))) {}

AllowedIds::AllowedIds(std::shared_ptr<const Members> base, std::unordered_set<std::string> added,
                       std::unordered_set<std::string> removed)
    : base_(std::move(base)), added_(std::move(added)), removed_(std::move(removed)) {}

bool AllowedIds::contains(const std::string& id) const {
  if (!added_.empty() && added_.contains(id)) return true;
  return (removed_.empty() || !removed_.contains(id)) && base_->contains(id);
}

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
  reused_ = true;
  return rows;
}

std::shared_ptr<AllowedIds> AllowedIds::changed(const std::vector<std::string>& added,
                                                const std::vector<std::string>& removed) const {
  std::vector<const std::string*> in;
  std::vector<const std::string*> out;
  for (const std::string& id : added) {
    if (!contains(id)) in.push_back(&id);
  }
  for (const std::string& id : removed) {
    if (contains(id)) out.push_back(&id);
  }
  if (in.empty() && out.empty()) return nullptr;

  std::unordered_set<std::string> now_added = added_;
  std::unordered_set<std::string> now_removed = removed_;
  for (const std::string* id : in) {
    if (now_removed.erase(*id) == 0) now_added.insert(*id);
  }
  for (const std::string* id : out) {
    if (now_added.erase(*id) == 0) now_removed.insert(*id);
  }
  std::shared_ptr<const Members> base = base_;
  const uint64_t changes = now_added.size() + now_removed.size();
  if (changes > std::min<uint64_t>(kMostChanges, base->ids.size() / 2)) {
    std::vector<std::string> ids;
    ids.reserve(base->ids.size() - now_removed.size() + now_added.size());
    for (const std::string& id : base->ids) {
      if (!now_removed.contains(id)) ids.push_back(id);
    }
    ids.insert(ids.end(), now_added.begin(), now_added.end());
    base = std::make_shared<const Members>(std::move(ids));
    now_added.clear();
    now_removed.clear();
  }
  std::shared_ptr<AllowedIds> next(
      new AllowedIds(std::move(base), std::move(now_added), std::move(now_removed)));
  next->reused_ = true;

  // The nodes this set admits of each segment it met, with the changed ids' nodes flipped.
  const std::lock_guard<std::mutex> guard(mutex_);
  for (const KeptNodes& kept : kept_nodes_) {
    const std::shared_ptr<const ghnsw::Index> segment = kept.segment.lock();
    if (segment == nullptr) continue;
    std::shared_ptr<AdmittedNodes> copy;
    const auto flip = [&](const std::string& id, uint8_t excluded) {
      const auto it = segment->ext_to_node().find(id);
      if (it == segment->ext_to_node().end()) return;
      if (copy == nullptr) copy = std::make_shared<AdmittedNodes>(*kept.nodes);
      copy->excluded[it->second] = excluded;
    };
    for (const std::string* id : in) flip(*id, 0);
    for (const std::string* id : out) flip(*id, 1);
    if (copy != nullptr) list_nodes(*copy, nullptr);
    next->kept_nodes_.push_back({segment, copy != nullptr ? copy : kept.nodes});
  }
  return next;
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
  if (reused_ && segment.n() * kSmallSegment < size()) {
    const std::vector<std::string>& ids = segment.external_ids();
    for (uint64_t v = 0; v < segment.n(); ++v) {
      if (contains(ids[v])) admitted->excluded[v] = 0;
    }
  } else {
    const auto admit = [&](const std::string& id) {
      const auto it = segment.ext_to_node().find(id);
      if (it != segment.ext_to_node().end()) admitted->excluded[it->second] = 0;
    };
    for (const std::string& id : base_->ids) {
      if (removed_.empty() || !removed_.contains(id)) admit(id);
    }
    for (const std::string& id : added_) admit(id);
  }
  list_nodes(*admitted, hidden);
  return admitted;
}

}  // namespace ghnsw_mgr
