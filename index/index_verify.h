// verify_index: every structural invariant that search, export, deletes and continued builds
// rely on, checked over a loaded segment's whole contents.
//
// Loading an Index checks only what keeps readers inside the mapping (blocks in the file, a
// header the readers can walk); it never scans the blocks, and the readers clamp what a damaged
// file holds. A damaged graph therefore answers quietly and worse. verify_index scans everything
// once, for a tool that must say whether a file is sound: neighbour ids below n and counts within
// their capacity, no node listed as its own neighbour, levels within the top level and upper
// slots within the upper blocks, the entry point on the top level, a deleted block whose flags
// are 0 or 1 and whose count matches the header, and one distinct external id per node.
#pragma once

#include <string>
#include <vector>

#include "index/index.h"

namespace ghnsw {

// One line per broken invariant (empty when the segment is sound); at most `limit` lines, the
// last of which then says how many more were found.
std::vector<std::string> verify_index(const Index& index, size_t limit = 20);

}  // namespace ghnsw
