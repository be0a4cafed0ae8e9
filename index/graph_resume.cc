// GraphBuilder::resume: a saved graph of the first rows taken over as the builder's own state.
// Everything is checked before anything is copied, so a refused base leaves the builder fresh.
#include <algorithm>
#include <cstring>

#include "index/graph_builder.h"

namespace ghnsw {

bool GraphBuilder::resume(const Index& base) {
  const uint64_t d = base.n();
  if (linked_ != 0 || entry_point_ != kNoEntryPoint || d == 0 || d > n_ ||
      base.codec().kind() != codec_.kind() || base.dim() != dim_ || base.params().M != params_.M || base.max_m0() != max_m0_) {
    return false;
  }
  const Index::UpperBlocks upper = base.upper_blocks();
  // The levels drawn here for the first d rows must be the stored ones: then the first upper
  // slots are too, and the top level and entry point follow from them as insert() sets them.
  int32_t top = -1;
  uint32_t entry = kNoEntryPoint;
  for (uint64_t v = 0; v < d; ++v) {
    if (levels_[v] != upper.levels[v] || upper_base_[v] != upper.first_slot[v]) return false;
    if (levels_[v] > top) {
      top = levels_[v];
      entry = static_cast<uint32_t>(v);
    }
  }
  if (base.entry_point() != entry || base.max_level() != top) return false;
  const uint64_t slots = static_cast<uint64_t>(upper_base_[d - 1]) + levels_[d - 1];
  if (slots > upper.slots) return false;
  const uint64_t cap = upper_cap();
  const auto within = [d](const uint32_t* ids, uint64_t count) {
    return std::all_of(ids, ids + count, [d](uint32_t id) { return id < d; });
  };
  for (uint64_t v = 0; v < d; ++v) {
    const Index::NeighborList list = base.l0_neighbors(static_cast<uint32_t>(v));
    if (!within(list.ids, list.count)) return false;
  }
  for (uint64_t slot = 0; slot < slots; ++slot) {
    if (upper.degrees[slot] > cap || !within(upper.lists + slot * cap, upper.degrees[slot])) {
      return false;
    }
  }

  for (uint64_t v = 0; v < d; ++v) {
    const Index::NeighborList list = base.l0_neighbors(static_cast<uint32_t>(v));
    l0_deg_[v] = static_cast<uint16_t>(list.count);
    std::memcpy(l0_nbr_ + v * max_m0_, list.ids, 4 * uint64_t{list.count});
  }
  // Whole upper slots, the places past each degree included: save() writes them as they are.
  // (Without upper slots the spill has no upper arrays to copy into.)
  if (slots > 0) {
    std::memcpy(up_deg_, upper.degrees, 2 * slots);
    std::memcpy(up_nbr_, upper.lists, 4 * cap * slots);
  }
  max_level_ = top;
  entry_point_ = entry;
  linked_ = d;
  return true;
}

}  // namespace ghnsw
