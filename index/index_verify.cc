/*
 * Scans a loaded index once and turns what it finds broken into lines of text. Level-0 lists come
 * first, then upper lists, the entry point, the deleted count and the external ids, and one
 * Problems object gathers the lines of all these passes. A finding does not end the scan: a later
 * pass still runs, and a node whose upper slots cannot be trusted is skipped in the upper pass
 * alone.
 */
#include "index/index_verify.h"

#include <cstdint>
#include <string>
#include <unordered_set>

namespace ghnsw {
namespace {

// Collects problem lines up to a limit, counting the ones past it.
class Problems {
 public:
  // A limit of 0 becomes 1, so that a broken index cannot return the empty list that means a sound
  // one.
  explicit Problems(size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  void add(std::string line) {
    if (lines_.size() < limit_) {
      lines_.push_back(std::move(line));
    } else {
      // Past the limit only a number grows, so a badly damaged file does not fill memory with
      // messages.
      ++more_;
    }
  }
  std::vector<std::string> take() {
    if (more_ > 0) lines_.push_back("... and " + std::to_string(more_) + " more");
    return std::move(lines_);
  }

 private:
  size_t limit_;
  uint64_t more_ = 0;
  std::vector<std::string> lines_;
};

std::string node_name(uint64_t v) { return "node " + std::to_string(v); }

void check_list(const uint32_t* ids, uint64_t count, uint64_t capacity, uint64_t v, uint64_t n,
                const std::string& where, Problems& problems) {
  if (count > capacity) {
    problems.add(node_name(v) + where + " lists " + std::to_string(count) +
                 " neighbours; its capacity is " + std::to_string(capacity));
    // The scan must stay inside this list's own room: a count of 40 with capacity 32 gives one
    // line, then 32 ids are checked.
    count = capacity;
  }
  for (uint64_t j = 0; j < count; ++j) {
    if (ids[j] >= n) {
      problems.add(node_name(v) + where + " names neighbour " + std::to_string(ids[j]) +
                   " of " + std::to_string(n) + " nodes");
    } else if (ids[j] == v) {
      problems.add(node_name(v) + where + " lists itself");
    }
  }
}

}  // namespace

std::vector<std::string> verify_index(const Index& index, size_t limit) {
  Problems problems(limit);
  const uint64_t n = index.n();
  const auto M = static_cast<uint64_t>(index.params().M);

  for (uint64_t v = 0; v < n; ++v) {
    // The count is the 32-bit word just before the first id, hence the step back by one.
    const uint32_t* list = reinterpret_cast<const uint32_t*>(index.l0_neighbors(v).ids) - 1;
    // The stored count, before the reader's clamp.
    check_list(list + 1, list[0], index.max_m0(), v, n, " on level 0", problems);
  }

  const Index::UpperBlocks upper = index.upper_blocks();
  for (uint64_t v = 0; v < n; ++v) {
    const int level = upper.levels[v];
    if (level > index.max_level()) {
      problems.add(node_name(v) + " has level " + std::to_string(level) + "; the top level is " +
                   std::to_string(index.max_level()));
      continue;
    }
    if (level == 0) continue;
    const uint64_t first = upper.first_slot[v];
    // Testing first alone keeps the subtraction from wrapping below zero. With 10 slots, first 8
    // and level 3, 3 > 2 is reported as slots 8..10.
    if (first > upper.slots || static_cast<uint64_t>(level) > upper.slots - first) {
      problems.add(node_name(v) + "'s upper slots " + std::to_string(first) + ".." +
                   std::to_string(first + level - 1) + " lie beyond the " +
                   std::to_string(upper.slots) + " slots");
      continue;
    }
    for (int l = 1; l <= level; ++l) {
      // Level 0 has no upper slot, so level 1 uses the node's first one.
      const uint64_t slot = first + static_cast<uint64_t>(l) - 1;
      check_list(upper.lists + slot * M, upper.degrees[slot], M, v, n,
                 " on level " + std::to_string(l), problems);
    }
  }

  // The order matters: levels is indexed by the entry point only after that is known to be below
  // n.
  if (n == 0) {
    if (index.max_level() != -1) problems.add("an empty graph has a top level");
  } else if (index.entry_point() >= n) {
    problems.add("the entry point " + std::to_string(index.entry_point()) + " is not a node");
  } else if (upper.levels[index.entry_point()] != index.max_level()) {
    problems.add("the entry point is on level " +
                 std::to_string(upper.levels[index.entry_point()]) + ", not the top level " +
                 std::to_string(index.max_level()));
  }

  uint64_t flagged = 0;
  for (uint64_t v = 0; v < n; ++v) flagged += index.is_deleted(v);
  if (flagged != index.deleted_count()) {
    problems.add("the header counts " + std::to_string(index.deleted_count()) +
                 " deleted rows; " + std::to_string(flagged) + " are flagged");
  }

  if (index.external_ids().size() != n) {
    problems.add("the file holds no external ids");
  } else if (index.ext_to_node().size() != n) {
    // With 5 nodes and 3 entries in the map, 2 ids are reported as repeated.
    problems.add(std::to_string(n - index.ext_to_node().size()) + " external ids are repeated");
  }
  return problems.take();
}

}  // namespace ghnsw
