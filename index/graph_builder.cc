// Graph construction: the fit constructor, insert, and the layer search, neighbour selection and
// link update that insert is made of, and build(), which inserts every node (on one thread here;
// with more jobs through parallel_build.cc). Every list lives in the spill files.
#include "index/graph_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "index/vector_files.h"

namespace ghnsw {
namespace {

using DistId = std::pair<float, uint32_t>;

// Degrees are 16-bit, and a level-0 list holds up to 2 * M ids.
constexpr int32_t kMaxM = 32767;

}  // namespace

// Orders by distance alone. A NaN distance (from non-finite input values) sorts like +inf, so the
// order stays a strict weak ordering and std::sort cannot run past the ends of the array.
float GraphBuilder::distance_key(float d) {
  return d == d ? d : INFINITY;
}
void GraphBuilder::sort_nearest_first(std::vector<DistId>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const DistId& a, const DistId& b) {
    return distance_key(a.first) < distance_key(b.first);
  });
}

GraphBuilder::GraphBuilder(const std::string& vectors_path, const std::vector<std::string>& ids,
                           uint64_t dim, const Params& params, const std::string& spill_prefix,
                           const Index* first_rows, RowKind kind)
    : params_(params),
      n_(ids.size()),
      dim_(dim),
      codec_(kind, dim),
      external_ids_(ids),
      first_rows_(first_rows),
      first_n_(first_rows != nullptr ? first_rows->n() : 0),
      spill_(spill_prefix) {
  // 2 * M in wrapping 32-bit arithmetic, widened; M is range-checked below, before any spill
  // file is sized from it.
  max_m0_ = static_cast<uint64_t>(
      static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(params_.M) * 2u)));
  if (n_ == 0 || dim_ == 0) throw std::runtime_error("fit: empty dataset");
  std::unordered_set<std::string_view> seen;
  seen.reserve(n_);
  for (const std::string& id : external_ids_) {
    if (!seen.insert(id).second) throw std::runtime_error("duplicate external id: " + id);
  }

  if (first_rows_ != nullptr &&
      (first_rows_->codec().kind() != kind || first_rows_->dim() != dim_ || first_n_ > n_)) {
    throw std::invalid_argument("fit: the first rows' segment does not fit the rows");
  }
  if (const uint64_t file_rows = n_ - first_n_; file_rows > 0) {
    vec_file_.open(vectors_path);
    // dim > size / (value bytes * rows) is value bytes * rows * dim > size without the overflow.
    if (dim_ > vec_file_.size / kVectorValueBytes / file_rows) {
      throw std::runtime_error("vectors mmap: file too small");
    }
    vectors_ = reinterpret_cast<const float*>(vec_file_.data);
  }
  if (kind.form == RowForm::kInt8) {
    codec_ = RowCodec(kind, dim_,
                      std::make_shared<const ScalarQuantiser>(ScalarQuantiser::learn(
                          [this](uint64_t v) { return vec(static_cast<uint32_t>(v)); }, n_, dim_)));
  }

  draw_levels(params_.rng_seed);
  // Outside 1..32767 the 16-bit degrees would wrap and the spill sizes overflow: the graph would
  // be silently corrupt, so such an M is refused before any spill file exists.
  if (params_.M < 1 || params_.M > kMaxM) throw std::runtime_error("fit: M out of range");
  spill_.create(n_, max_m0_, upper_total_, upper_cap());
  l0_deg_ = spill_.l0_degrees();
  l0_nbr_ = spill_.l0_lists();
  up_deg_ = spill_.upper_degrees();
  up_nbr_ = spill_.upper_lists();
}

void GraphBuilder::draw_levels(uint64_t seed) {
  const double level_mult = 1.0 / std::log(static_cast<double>(params_.M));
  std::mt19937_64 rng(seed);
  levels_.assign(n_, 0);
  upper_base_.assign(n_, 0);
  uint64_t total = 0;
  for (uint64_t i = 0; i < n_; ++i) {
    // One mt19937_64 output x gives u = x * 2^-64 (x rounded to the nearest double), clamped below
    // 1: exactly std::uniform_real_distribution<double>(0, 1), spelled out so that levels do not
    // depend on the standard library.
    double u = static_cast<double>(rng()) * 0x1p-64;
    if (u >= 1.0) u = 0x1.fffffffffffffp-1;
    const double p = -std::log(u) * level_mult;
    int32_t level = 0;
    if (std::isfinite(p) && p < 2147483648.0 && p > -2147483649.0) {
      level = static_cast<int32_t>(p);
    }
    if (level < 0) level = 0;
    levels_[i] = level;
    upper_base_[i] = static_cast<uint32_t>(total);
    total += static_cast<uint64_t>(level);
  }
  upper_total_ = total;
}

GraphBuilder::List GraphBuilder::list_of(uint32_t v, int level) const {
  if (level == 0) return {l0_deg_ + v, l0_nbr_ + v * max_m0_, max_m0_};
  const uint64_t slot = static_cast<uint64_t>(upper_base_[v]) + static_cast<uint64_t>(level) - 1;
  const uint64_t cap = upper_cap();
  return {up_deg_ + slot, up_nbr_ + slot * cap, cap};
}

void GraphBuilder::build(int n_jobs, BuildControl* control) {
  if (control != nullptr) {
    control->total.store(n_ - linked_, std::memory_order_relaxed);
    control->done.store(0, std::memory_order_relaxed);
  }
  if (n_jobs > 1) {
    // The batched build's schedule counts from row 0, so it cannot take over a resumed graph.
    if (linked_ > 0) throw std::logic_error("build: a resumed graph is continued on one job");
    build_batched(n_jobs, control);
    return;
  }
  for (uint64_t node = linked_; node < n_; ++node) {
    if (control != nullptr) {
      if (control->cancelled()) throw std::runtime_error("build cancelled");
      insert(node);
      control->done.fetch_add(1, std::memory_order_relaxed);
    } else {
      insert(node);
    }
  }
}

void GraphBuilder::insert(uint64_t node) {
  const auto q = static_cast<uint32_t>(node);
  const int32_t level = levels_[q];
  if (entry_point_ == kNoEntryPoint) {
    entry_point_ = q;
    max_level_ = level;
    return;
  }

  uint32_t cur = descend(q, entry_point_, max_level_, level, scratch_);
  std::vector<uint32_t> candidates;
  for (int lc = std::min(level, max_level_); lc >= 0; --lc) {
    std::vector<DistId> found = search_layer(q, cur, lc, scratch_);
    sort_nearest_first(found);
    cur = found.front().second;
    candidates.resize(found.size());
    for (size_t i = 0; i < found.size(); ++i) candidates[i] = found[i].second;
    const uint64_t cap = lc > 0 ? upper_cap() : max_m0_;
    for (const uint32_t s : select_neighbors(q, candidates, cap)) {
      if (s == q) continue;
      add_link(q, lc, s);
      add_link(s, lc, q);
    }
  }
  // On a tie in level the older entry point stays.
  if (level > max_level_) {
    max_level_ = level;
    entry_point_ = q;
  }
}

uint32_t GraphBuilder::descend(uint32_t q, uint32_t cur, int top, int above, Scratch& s) const {
  float d_cur = dist(q, cur);
  for (int lc = top; lc > above; --lc) {
    for (bool changed = true; changed;) {
      changed = false;
      // The scan stays on the list of the node that was current when it began.
      const List list = list_of(cur, lc);
      s.scan_ids.clear();
      for (uint16_t j = 0; j < *list.count; ++j) {
        if (list.ids[j] < n_) s.scan_ids.push_back(list.ids[j]);
      }
      s.scan_dists.resize(s.scan_ids.size());
      dists(q, s.scan_ids.data(), s.scan_ids.size(), s.scan_dists.data());
      for (size_t j = 0; j < s.scan_ids.size(); ++j) {
        if (s.scan_dists[j] < d_cur) {
          cur = s.scan_ids[j];
          d_cur = s.scan_dists[j];
          changed = true;
        }
      }
    }
  }
  return cur;
}

std::vector<DistId> GraphBuilder::search_layer(uint32_t q, uint32_t start, int level,
                                        Scratch& s) const {
  if (s.visited.size() != n_) {
    s.visited.assign(n_, 0);
    s.visit_epoch = 0;
  }
  if (++s.visit_epoch == 0) {
    std::fill(s.visited.begin(), s.visited.end(), 0);
    s.visit_epoch = 1;
  }
  std::vector<uint32_t>& visited = s.visited;
  const uint32_t epoch = s.visit_epoch;
  visited[start] = epoch;
  const float d_start = dist(q, start);

  // Both heaps order (distance, id) pairs lexicographically (std::push_heap/pop_heap with
  // operator<, as a priority_queue would). Candidates hold negated distances so that the top is
  // the nearest; results keep the farthest on top. Their storage is reused across calls: the
  // build makes one layer search per node and level, and allocating two heaps each time showed
  // in its profile.
  std::vector<DistId>& candidates = s.candidates;
  std::vector<DistId>& results = s.results;
  candidates.assign(1, DistId(-d_start, start));
  results.assign(1, DistId(d_start, start));
  float bound = d_start;
  const int64_t ef = params_.ef_construction;

  while (!candidates.empty()) {
    const DistId nearest = candidates.front();
    if (static_cast<int64_t>(results.size()) == ef && -nearest.first > bound) break;
    std::pop_heap(candidates.begin(), candidates.end());
    candidates.pop_back();
    // Marks first, then the distances of the nodes just marked, several at a time; the visits
    // and the order in which their distances are weighed are those of a single pass.
    const List list = list_of(nearest.second, level);
    s.scan_ids.clear();
    for (uint16_t j = 0; j < *list.count; ++j) {
      const uint32_t v = list.ids[j];
      if (v >= n_ || visited[v] == epoch) continue;
      visited[v] = epoch;
      s.scan_ids.push_back(v);
    }
    s.scan_dists.resize(s.scan_ids.size());
    dists(q, s.scan_ids.data(), s.scan_ids.size(), s.scan_dists.data());
    for (size_t j = 0; j < s.scan_ids.size(); ++j) {
      const uint32_t v = s.scan_ids[j];
      const float dv = s.scan_dists[j];
      if (static_cast<int64_t>(results.size()) < ef || bound > dv) {
        candidates.emplace_back(-dv, v);
        std::push_heap(candidates.begin(), candidates.end());
        results.emplace_back(dv, v);
        std::push_heap(results.begin(), results.end());
        if (static_cast<int64_t>(results.size()) > ef) {
          std::pop_heap(results.begin(), results.end());
          results.pop_back();
        }
        bound = results.front().first;
      }
    }
  }

  std::vector<DistId> farthest_first(results.size());
  for (DistId& slot : farthest_first) {
    std::pop_heap(results.begin(), results.end());
    slot = results.back();
    results.pop_back();
  }
  return farthest_first;
}

std::vector<uint32_t> GraphBuilder::select_neighbors(uint32_t owner,
                                              const std::vector<uint32_t>& candidates,
                                              uint64_t cap) const {
  std::vector<uint32_t> selected;
  if (cap == 0 || candidates.empty()) return selected;
  std::vector<uint32_t> pool_ids;
  pool_ids.reserve(candidates.size());
  for (const uint32_t c : candidates) {
    if (c != owner && c < n_) pool_ids.push_back(c);
  }
  std::vector<float> pool_dists(pool_ids.size());
  dists(owner, pool_ids.data(), pool_ids.size(), pool_dists.data());
  std::vector<DistId> pool(pool_ids.size());
  for (size_t j = 0; j < pool.size(); ++j) pool[j] = {pool_dists[j], pool_ids[j]};
  sort_nearest_first(pool);
  for (const auto& [dc, c] : pool) {
    if (dominated(c, dc, selected)) continue;
    selected.push_back(c);
    if (selected.size() == cap) break;
  }
  return selected;
}

// Whether an already selected neighbour is strictly closer to c than the owner is (dc). Which
// selected node decides does not matter, so they are tried four at a time.
bool GraphBuilder::dominated(uint32_t c, float dc, const std::vector<uint32_t>& selected) const {
  float d[4];
  for (size_t j = 0; j < selected.size(); j += 4) {
    const size_t count = std::min<size_t>(4, selected.size() - j);
    dists(c, selected.data() + j, count, d);
    for (size_t t = 0; t < count; ++t) {
      if (d[t] < dc) return true;
    }
  }
  return false;
}

void GraphBuilder::add_link(uint32_t a, int level, uint32_t b) {
  if (a == b) return;
  const List list = list_of(a, level);
  const uint16_t count = *list.count;
  if (std::find(list.ids, list.ids + count, b) != list.ids + count) return;
  if (count < list.cap) {
    list.ids[count] = b;
    *list.count = static_cast<uint16_t>(count + 1);
    return;
  }
  // Full: re-select among the current neighbours and b; the old order is not kept.
  std::vector<uint32_t> candidates(list.ids, list.ids + count);
  candidates.push_back(b);
  const std::vector<uint32_t> kept = select_neighbors(a, candidates, list.cap);
  const uint64_t keep = std::min<uint64_t>(list.cap, kept.size());
  std::copy(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep), list.ids);
  *list.count = static_cast<uint16_t>(keep);
}

}  // namespace ghnsw
