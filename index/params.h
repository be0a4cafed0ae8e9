// ghnsw::Params: the tuning values of one HNSW graph, set for a build and stored in part in the
// index file header (M, ef_search, extra_param); and the entry point of a graph with no node.
#pragma once

#include <cstdint>
#include <string>

namespace ghnsw {

struct Params {
  int32_t M = 16;                          // neighbour cap on levels >= 1; 2*M on level 0
  int32_t ef_construction = 128;           // beam width of build-time layer searches
  int32_t ef_search = 64;                  // default query beam width, stored in the file header
  uint64_t rng_seed = 124;                 // seed of the level generator
  int32_t extra_param = 2;                 // carried through the file header, never interpreted
  std::string index_file = "index.ghnsw";  // where the build saves
};

inline constexpr uint32_t kNoEntryPoint = 0xFFFFFFFFu;

}  // namespace ghnsw
