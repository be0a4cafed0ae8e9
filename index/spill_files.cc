/*
 * Sizes and maps the scratch arrays of a graph build, and removes their files when the object
 * goes.
 */
#include "index/spill_files.h"

#include <cstring>

#include "fs/io.h"

namespace ghnsw {
namespace {

// create() picks entries by position, so the order must match its calls; the destructor unlinks
// them all.
constexpr const char* kSuffixes[] = {".l0deg", ".l0nbr", ".updeg", ".upnbr"};

}  // namespace

void SpillFiles::create(uint64_t n, uint64_t max_m0, uint64_t upper_total, uint64_t m) {
  l0_deg_.mmaprw(prefix_ + kSuffixes[0], 2 * n);
  l0_nbr_.mmaprw(prefix_ + kSuffixes[1], 4 * n * max_m0);
  std::memset(l0_deg_.data, 0, 2 * n);
  // Stops here because a mapping of zero bytes is an error.
  if (upper_total == 0) return;
  up_deg_.mmaprw(prefix_ + kSuffixes[2], 2 * upper_total);
  up_nbr_.mmaprw(prefix_ + kSuffixes[3], 4 * m * upper_total);
  std::memset(up_deg_.data, 0, 2 * upper_total);
}

SpillFiles::~SpillFiles() {
  // The mappings go first (in reverse order of creation), then the names.
  up_nbr_.close();
  up_deg_.close();
  l0_nbr_.close();
  l0_deg_.close();
  for (const char* suffix : kSuffixes) fs::unlink(prefix_ + suffix);
}

}  // namespace ghnsw
