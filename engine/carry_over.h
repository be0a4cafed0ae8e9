// What a compaction carries over: the rows it builds a new main from, taken from one snapshot S0
// under the writer lock, and, once that main is built (without the lock), what makes it agree
// with the collection as it stands when the lock is taken again (snapshot S1).
//
// The new main holds the newest alive row of every id of S0: newest_rows() gives them, the main's
// rows first (each whose id has no alive delta row), then the delta's, each in node order; the
// built main's node j is row j of that list. Writers may have changed the collection since S0.
// While the main file is still S0's (the caller checks it), its rows can only have been flagged
// since (a failed delete clears its flags before it lets the lock go). So carry_over() looks only
// at what may have changed, at O(delta rows of S0 and S1) lookups and one flag read per main row:
//   - an alive S1 delta row whose id the new main holds: when the new main's row is the same
//     vector, bit for bit, the delta row is held (the new main already has it; the caller hides
//     it in the delta); otherwise the delta's row is newer (an add or upsert since S0), and the
//     new main's row of that id is to be flagged;
//   - a row of the new main whose S0 row is no longer alive in S1 and whose id has no alive S1
//     delta row: deleted since S0, to be flagged; unless the main holds an older alive row of the
//     id (an insert gave the id a second row in the delta, and the delta's went), which is then
//     its newest row: the carry-over is not possible when that row differs from the new main's.
// After the carry-over, every id has at most one alive row between the new main and the delta,
// and reading them gives every id of S1 its newest S1 row, and no other id.
//
// Pure functions of mapped segments; the caller holds the writer lock for carry_over().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/snapshot.h"
#include "index/index.h"

namespace ghnsw_mgr {

struct NewestRows {
  std::vector<uint32_t> main;   // alive main nodes whose id has no alive delta row
  std::vector<uint32_t> delta;  // alive delta nodes
};

// The newest alive row of every id of `s` (a snapshot a writer loaded: nothing hidden).
NewestRows newest_rows(const Snapshot& s);

struct CarryOver {
  bool possible = true;
  std::vector<std::string> flag_in_main;   // ids whose row in the new main is to be flagged
  std::vector<std::string> held_in_delta;  // delta ids whose S1 rows the new main holds
};

// What makes `built` (over `rows` of `s0`) agree with `s1`, whose main is s0's main file. Not
// possible when a snapshot hides rows (a writer's snapshot never does), or in the case above.
CarryOver carry_over(const Snapshot& s0, const NewestRows& rows, const Snapshot& s1,
                     const ghnsw::Index& built);

}  // namespace ghnsw_mgr
