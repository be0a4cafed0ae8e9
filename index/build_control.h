// ghnsw::BuildControl: how a caller follows and stops a build running on another thread.
//
// The builder sets `total` to the number of nodes and `done` to 0 when it starts, advances `done`
// as nodes are linked (one at a time, or a batch at once), and checks `cancel` before every node
// or batch row and every link group, so a cancelled build stops within milliseconds by throwing
// std::runtime_error("build cancelled"). The index is then incomplete and must be discarded. Any
// thread may read `done`/`total` and set `cancel` at any time.
#pragma once

#include <atomic>
#include <cstdint>

namespace ghnsw {

struct BuildControl {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> cancel{false};

  bool cancelled() const { return cancel.load(std::memory_order_relaxed); }
};

}  // namespace ghnsw
