// GraphBuilder::save: writes the graph as one index file through a single shared read-write
// mapping, its blocks where IndexLayout::plan puts them.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fs/io.h"
#include "index/graph_builder.h"
#include "index/index_layout.h"

namespace ghnsw {

void GraphBuilder::save(const std::string& path) const {
  if (static_cast<int32_t>(entry_point_) < 0) throw std::runtime_error("save: empty index");
  std::vector<uint64_t> id_offsets(n_ + 1);
  for (uint64_t i = 0; i < n_; ++i) id_offsets[i + 1] = id_offsets[i] + external_ids_[i].size();

  IndexFileHeader shape{};
  std::memcpy(shape.magic, kIndexMagic, sizeof(shape.magic));
  // Float32 L2 rows keep version 1, byte for byte; any other kind is named by version 2.
  shape.version = codec_.kind().plain() ? kIndexVersion : kIndexVersionRows;
  if (!codec_.kind().plain()) {
    shape.row_form = static_cast<uint8_t>(codec_.form());
    shape.metric = static_cast<uint8_t>(codec_.metric());
  }
  shape.dim = static_cast<uint32_t>(dim_);
  shape.n = n_;
  shape.M = params_.M;
  shape.max_m0 = static_cast<uint32_t>(max_m0_);
  shape.max_level = max_level_;
  shape.entry_point = static_cast<int32_t>(entry_point_);
  shape.extra_param = params_.extra_param;
  shape.ef_search = params_.ef_search;
  shape.upper_total = upper_total_;
  shape.extid_data_bytes = id_offsets[n_];
  const IndexLayout layout = IndexLayout::plan(shape);
  const IndexFileHeader& h = layout.header();

  // The file starts as zeros, which is also every deleted flag and the header's deleted count.
  MmapFileRW out;
  out.mmaprw(path, layout.planned_size());
  uint8_t* const base = out.data;
  std::memcpy(base, &h, sizeof(h));

  for (uint64_t i = 0; i < n_; ++i) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(l0_deg_[i], max_m0_));
    std::memcpy(base + layout.neighbors(i), &count, 4);
    std::memcpy(base + layout.neighbors(i) + 4, l0_nbr_ + i * max_m0_, 4 * uint64_t{count});
    codec_.encode(vec(static_cast<uint32_t>(i)), base + layout.row(i));
  }
  if (h.quantiser_off != 0) codec_.quantiser()->write(base + layout.quantiser());
  if (h.rerank_off != 0) {
    for (uint64_t i = 0; i < n_; ++i) {
      std::memcpy(base + layout.rerank_row(i), vec(static_cast<uint32_t>(i)), 4 * dim_);
    }
  }

  for (uint64_t i = 0; i < n_; ++i) {
    const int32_t level = std::max(levels_[i], 0);
    if (level > 65535) throw std::runtime_error("level too large");
    const auto stored = static_cast<uint16_t>(level);
    std::memcpy(base + layout.level(i), &stored, sizeof(stored));
  }

  std::memcpy(base + layout.upper_base(0), upper_base_.data(), 4 * n_);
  if (upper_total_ > 0) {
    std::memcpy(base + layout.upper_degree(0), up_deg_, 2 * upper_total_);
    std::memcpy(base + layout.upper_list(0), up_nbr_, 4 * upper_cap() * upper_total_);
  }

  std::memcpy(base + layout.id_offset(0), id_offsets.data(), 8 * (n_ + 1));
  for (uint64_t i = 0; i < n_; ++i) {
    const std::string& id = external_ids_[i];
    if (!id.empty()) std::memcpy(base + layout.id_bytes(id_offsets[i]), id.data(), id.size());
  }

  // A segment whose bytes may not have reached the disk must never be renamed into place.
  if (fs::msync(out.data, out.size, MS_SYNC) != 0) {
    throw fs::file_error("save: msync failed", path, errno);
  }
}

}  // namespace ghnsw
