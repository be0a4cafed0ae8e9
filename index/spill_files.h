// ghnsw::SpillFiles: the adjacency of one graph build, in four memory-mapped scratch files named
// <prefix>.l0deg (u16 level-0 degrees), .l0nbr (level-0 lists of max_m0 slots), .updeg (u16
// degrees of the upper slots) and .upnbr (upper lists of M slots). The upper pair exists only
// when some node has an upper level.
//
// The object owns the files, not just their mappings: its destructor unmaps them and then
// unlinks all four names (ignoring errors, so also when create() never ran or failed half way).
// create() throws the errors of MmapFileRW::mmaprw. The arrays start zeroed.
#pragma once

#include <cstdint>
#include <string>

#include "fs/mmap_file.h"

namespace ghnsw {

class SpillFiles {
 public:
  explicit SpillFiles(std::string prefix) : prefix_(std::move(prefix)) {}
  ~SpillFiles();
  SpillFiles(const SpillFiles&) = delete;
  SpillFiles& operator=(const SpillFiles&) = delete;

  // Creates and maps the files for n nodes with max_m0 level-0 slots each and upper_total upper
  // slots of m ids each.
  void create(uint64_t n, uint64_t max_m0, uint64_t upper_total, uint64_t m);

  uint16_t* l0_degrees() const { return reinterpret_cast<uint16_t*>(l0_deg_.data); }
  uint32_t* l0_lists() const { return reinterpret_cast<uint32_t*>(l0_nbr_.data); }
  uint16_t* upper_degrees() const { return reinterpret_cast<uint16_t*>(up_deg_.data); }
  uint32_t* upper_lists() const { return reinterpret_cast<uint32_t*>(up_nbr_.data); }

 private:
  std::string prefix_;
  MmapFileRW l0_deg_, l0_nbr_, up_deg_, up_nbr_;
};

}  // namespace ghnsw
