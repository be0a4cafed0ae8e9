#include "engine/build_record.h"

#include "fs/io.h"

namespace ghnsw_mgr {
namespace {

constexpr char kAttribute[] = "user.quorvane.build";

std::string one_job_record(const ghnsw::Params& params) {
  return "one-job M=" + std::to_string(params.M) +
         " ef_construction=" + std::to_string(params.ef_construction) +
         " seed=" + std::to_string(params.rng_seed);
}

}  // namespace

void record_one_job_build(const std::string& path, const ghnsw::Params& params) {
  ghnsw::fs::setxattr(path, kAttribute, one_job_record(params));
}

bool built_on_one_job_with(const ghnsw::Index& segment, const ghnsw::Params& params) {
  const std::string expected = one_job_record(params);
  std::string found(expected.size() + 1, '\0');  // one byte more: a longer record differs
  const ssize_t got = ghnsw::fs::fgetxattr(segment.mapped_fd(), kAttribute, found.data(),
                                           found.size());
  return got == static_cast<ssize_t>(expected.size()) && found.starts_with(expected);
}

}  // namespace ghnsw_mgr
