/*
 * Keeps a segment file's graph origin and build parameters in an extended attribute, and
 * recognises them later by composing the expected text again and comparing, without parsing.
 */
#include "engine/build_record.h"

#include "fs/io.h"

namespace ghnsw_mgr {
namespace {

constexpr char kAttribute[] = "user.quorvane.build";

// Written and compared alike, so changing this format stops existing records from matching.
// ef_search is absent: a different value still matches.
std::string record_text(const ghnsw::Params& params, GraphOrigin origin) {
  return std::string(origin == GraphOrigin::kOneJob ? "one-job" : "jobs") +
         " M=" + std::to_string(params.M) +
         " ef_construction=" + std::to_string(params.ef_construction) +
         " seed=" + std::to_string(params.rng_seed);
}

bool carries(const ghnsw::Index& segment, const std::string& expected) {
  std::string found(expected.size() + 1, '\0');  // one byte more: a longer record differs
  const ssize_t got = ghnsw::fs::fgetxattr(segment.mapped_fd(), kAttribute, found.data(),
                                           found.size());
  // The signed comparison makes a negative result a mismatch.
  return got == static_cast<ssize_t>(expected.size()) && found.starts_with(expected);
}

}  // namespace

void record_build(const std::string& path, const ghnsw::Params& params, GraphOrigin origin) {
  ghnsw::fs::setxattr(path, kAttribute, record_text(params, origin));
}

std::optional<GraphOrigin> recorded_build(const ghnsw::Index& segment,
                                          const ghnsw::Params& params) {
  // The parameters must match under either origin; otherwise the result is empty, as for an absent
  // record.
  for (const GraphOrigin origin : {GraphOrigin::kOneJob, GraphOrigin::kJobs}) {
    if (carries(segment, record_text(params, origin))) return origin;
  }
  return std::nullopt;
}

}  // namespace ghnsw_mgr
