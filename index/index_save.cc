// save(): writes a built index as one index file through a single shared read-write mapping.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fs/io.h"
#include "index/index.h"
#include "index/index_file_header.h"

namespace ghnsw {

// Checks the members, fills a version-1 header, then copies each block into the mapping at the
// offset that header records. The mapping is sized once from the finished layout, so every offset
// must be settled before it is opened.
void Index::save(const std::string& path) {
  // The entry point is held unsigned; the cast brings back a negative value, which marks an index
  // without nodes.
  if (static_cast<int32_t>(entry_point_) < 0) throw std::runtime_error("save: empty index");
  const bool with_ids = !external_ids_.empty();
  if (with_ids && external_ids_.size() != n_) {
    throw std::runtime_error("save: external_ids_ size mismatch with n");
  }
  // A loaded index has no construction arrays to write from.
  if (l0_deg_ == nullptr) throw std::runtime_error("save: index was not built");
  // Running sums of the id lengths: lengths 3, 0 and 2 give 0, 3, 3, 5. The last entry is the
  // total, which the loader compares with extid_data_bytes.
  std::vector<uint64_t> id_offsets;
  if (with_ids) {
    id_offsets.resize(n_ + 1);
    id_offsets[0] = 0;
    for (uint64_t i = 0; i < n_; ++i) id_offsets[i + 1] = id_offsets[i] + external_ids_[i].size();
  }

  const uint64_t m = upper_cap();
  // Zeroed first, so the version-2 fields stay zero, as do the id offsets when there are no ids;
  // the loader then skips reading them.
  IndexFileHeader h{};
  std::memcpy(h.magic, kIndexMagic, sizeof(h.magic));
  h.version = kIndexVersion;
  h.dim = static_cast<uint32_t>(dim_);
  h.n = n_;
  h.M = params_.M;
  h.max_m0 = static_cast<uint32_t>(max_m0_);
  h.max_level = max_level_;
  h.entry_point = static_cast<int32_t>(entry_point_);
  h.extra_param = params_.extra_param;
  h.ef_search = params_.ef_search;
  h.l0_nbr_off = 0;
  // With max_m0 = 32 and dim = 100, the vector starts at 192 (132 rounded up) and takes 448 bytes
  // (400 rounded up), a stride of 640. For 1000 nodes the records end at 644096, so levels start
  // at 647168.
  h.l0_vec_off = align_up(4 + 4 * max_m0_, kRecordAlign);
  h.l0_stride = h.l0_vec_off + align_up(4 * dim_, kRecordAlign);
  h.l0_off = kBlockAlign;
  h.l0_bytes = h.l0_stride * n_;
  h.levels_off = align_up(h.l0_off + h.l0_bytes, kBlockAlign);
  h.upper_base_off = align_up(h.levels_off + 2 * n_, kBlockAlign);
  h.up_deg_off = align_up(h.upper_base_off + 4 * n_, kBlockAlign);
  h.up_nbr_off = align_up(h.up_deg_off + 2 * upper_total_, kBlockAlign);
  h.upper_total = upper_total_;
  h.deleted_off = align_up(h.up_nbr_off + 4 * m * upper_total_, kBlockAlign);
  h.deleted_bytes = n_;
  uint64_t file_size = align_up(h.deleted_off + n_, kBlockAlign);
  if (with_ids) {
    h.extid_offsets_off = file_size;
    h.extid_data_off = align_up(h.extid_offsets_off + 8 * (n_ + 1), kBlockAlign);
    h.extid_data_bytes = id_offsets[n_];
    file_size = align_up(h.extid_data_off + h.extid_data_bytes, kBlockAlign);
  }
  h.reserved_word = reserved_;
  h.deleted_count = deleted_count_;

  MmapFileRW out;
  out.mmaprw(path, file_size);
  uint8_t* const base = out.data;
  std::memcpy(base, &h, sizeof(h));

  for (uint64_t i = 0; i < n_; ++i) {
    uint8_t* const record = base + h.l0_off + i * h.l0_stride;
    // Capped at max_m0 so that the copy below cannot run past the record's slots into its vector.
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(l0_deg_[i], max_m0_));
    std::memcpy(record + h.l0_nbr_off, &count, 4);
    std::memcpy(record + h.l0_nbr_off + 4, l0_nbr_ + i * max_m0_, 4 * uint64_t{count});
    std::memcpy(record + h.l0_vec_off, vectors_ + i * dim_, 4 * dim_);
  }

  auto* const levels = reinterpret_cast<uint16_t*>(base + h.levels_off);
  for (uint64_t i = 0; i < n_; ++i) {
    // Levels are stored as u16: a negative one becomes 0, and one above 65535 is refused rather
    // than cut short.
    const int32_t level = std::max(levels_[i], 0);
    if (level > 65535) throw std::runtime_error("level too large");
    levels[i] = static_cast<uint16_t>(level);
  }

  std::memcpy(base + h.upper_base_off, upper_base_.data(), 4 * n_);
  if (upper_total_ > 0) {
    std::memcpy(base + h.up_deg_off, up_deg_, 2 * upper_total_);
    std::memcpy(base + h.up_nbr_off, up_nbr_, 4 * m * upper_total_);
  }

  if (!deleted_.empty()) {
    if (deleted_.size() != n_) throw std::runtime_error("save: deleted_ size mismatch with n");
    std::memcpy(base + h.deleted_off, deleted_.data(), n_);
  }

  if (with_ids) {
    std::memcpy(base + h.extid_offsets_off, id_offsets.data(), 8 * (n_ + 1));
    for (uint64_t i = 0; i < n_; ++i) {
      const std::string& id = external_ids_[i];
      // An empty id has no bytes to copy; its two equal offsets in the table already describe it.
      if (!id.empty()) std::memcpy(base + h.extid_data_off + id_offsets[i], id.data(), id.size());
    }
  }

  // A segment whose bytes may not have reached the disk must never be renamed into place.
  if (fs::msync(out.data, out.size, MS_SYNC) != 0) {
    throw std::runtime_error(fs::error_text("save: msync failed", path, errno));
  }
}

}  // namespace ghnsw
