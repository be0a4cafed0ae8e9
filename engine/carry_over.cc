#include "engine/carry_over.h"

#include <cstring>
#include <optional>

namespace ghnsw_mgr {

namespace {

// The node of `id`'s alive row in `segment` (may be null).
std::optional<uint32_t> alive_node(const ghnsw::Index* segment, const std::string& id) {
  if (segment == nullptr) return std::nullopt;
  const auto it = segment->ext_to_node().find(id);
  if (it == segment->ext_to_node().end() || segment->is_deleted(it->second)) return std::nullopt;
  return it->second;
}

// Whether two rows hold the same float32 values, bit for bit.
bool same_row(const ghnsw::Index& a, uint32_t u, const ghnsw::Index& b, uint32_t v,
              std::vector<float>& scratch) {
  const uint64_t dim = a.dim();
  if (b.dim() != dim) return false;
  scratch.resize(2 * dim);
  a.decode_row(u, scratch.data());
  b.decode_row(v, scratch.data() + dim);
  return std::memcmp(scratch.data(), scratch.data() + dim, dim * sizeof(float)) == 0;
}

bool hides_rows(const Snapshot& s) { return !s.main_hidden.empty() || !s.delta_hidden.empty(); }

}  // namespace

NewestRows newest_rows(const Snapshot& s) {
  NewestRows rows;
  const ghnsw::Index* main = s.main.index.get();
  const ghnsw::Index* delta = s.delta.index.get();
  std::vector<uint8_t> shadowed(main != nullptr ? main->n() : 0, 0);
  if (delta != nullptr) {
    for (uint32_t v = 0; v < delta->n(); ++v) {
      if (delta->is_deleted(v)) continue;
      rows.delta.push_back(v);
      if (const auto older = alive_node(main, delta->external_ids()[v])) shadowed[*older] = 1;
    }
  }
  for (uint32_t v = 0; main != nullptr && v < main->n(); ++v) {
    if (!main->is_deleted(v) && shadowed[v] == 0) rows.main.push_back(v);
  }
  return rows;
}

CarryOver carry_over(const Snapshot& s0, const NewestRows& rows, const Snapshot& s1,
                     const ghnsw::Index& built) {
  CarryOver out;
  const ghnsw::Index* main = s1.main.index.get();  // s0's main file
  if (main == nullptr || hides_rows(s0) || hides_rows(s1)) {
    out.possible = false;
    return out;
  }
  const ghnsw::Index* delta0 = s0.delta.index.get();
  const ghnsw::Index* delta1 = s1.delta.index.get();
  const bool same_delta = delta0 != nullptr && delta1 != nullptr &&
                          s1.delta.stamp.same_file(s0.delta.stamp);
  const uint64_t first_delta_row = rows.main.size();
  std::vector<uint8_t> flag(built.n(), 0);
  std::vector<float> scratch;

  // The alive delta rows of S1 whose id the new main holds: held by it, or newer than its row.
  for (uint32_t r = 0; delta1 != nullptr && r < delta1->n(); ++r) {
    if (delta1->is_deleted(r)) continue;
    const std::string& id = delta1->external_ids()[r];
    const auto it = built.ext_to_node().find(id);
    if (it == built.ext_to_node().end()) continue;  // added since S0: stays in the delta
    const uint32_t j = it->second;
    const bool unchanged = same_delta && j >= first_delta_row &&
                           rows.delta[j - first_delta_row] == r;  // the very row it was built from
    if (unchanged || same_row(built, j, *delta1, r, scratch)) {
      out.held_in_delta.push_back(id);
    } else {
      flag[j] = 1;
    }
  }
  // Rows of the new main whose S0 row went since, with no newer delta row (decided above).
  for (uint64_t j = 0; j < first_delta_row; ++j) {
    const uint32_t v = rows.main[j];
    if (main->is_deleted(v) && !alive_node(delta1, main->external_ids()[v])) flag[j] = 1;
  }
  for (uint64_t k = 0; k < rows.delta.size(); ++k) {
    const uint32_t v = rows.delta[k];
    const uint64_t j = first_delta_row + k;
    const bool newer_or_same = same_delta ? !delta1->is_deleted(v)
                                          : alive_node(delta1, built.external_ids()[j]).has_value();
    if (newer_or_same) {
      continue;  // still there, or replaced by a newer delta row (decided above)
    }
    if (const auto older = alive_node(main, built.external_ids()[j])) {
      if (!same_row(built, static_cast<uint32_t>(j), *main, *older, scratch)) {
        out.possible = false;  // the main's older row is the id's newest again
        return out;
      }
      continue;
    }
    flag[j] = 1;
  }
  for (uint64_t j = 0; j < built.n(); ++j) {
    if (flag[j] != 0) out.flag_in_main.push_back(built.external_ids()[j]);
  }
  return out;
}

}  // namespace ghnsw_mgr
