// The load constructor: maps an index file read-only, checks that every block it will read lies
// inside the file and that the header describes a layout the readers can walk safely, and points
// the members into the mapping. Only the external ids and their map reach the heap.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "index/index.h"
#include "index/index_layout.h"

namespace ghnsw {
namespace {

// True when `count` elements of `elem_size` bytes at `off` lie inside a file of `size` bytes;
// written so that no product or sum can overflow.
bool block_in_file(uint64_t off, uint64_t count, uint64_t elem_size, uint64_t size) {
  return off <= size && count <= (size - off) / elem_size;
}

uint64_t read_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));  // the table's offset comes from the file: maybe unaligned
  return v;
}

}  // namespace

Index::Index(const std::string& path, int32_t ef_search_override) : path_(path) {
  map_.open(path);
  const uint64_t size = map_.size;
  const uint8_t* const base = map_.data;
  if (size < sizeof(IndexFileHeader)) throw std::runtime_error("mmap index: file too small");
  IndexFileHeader& hdr = loaded_header_;
  std::memcpy(&hdr, base, sizeof(hdr));
  if (std::memcmp(hdr.magic, kIndexMagic, sizeof(hdr.magic)) != 0) {
    throw std::runtime_error("mmap index: bad magic");
  }
  if (hdr.version != kIndexVersion && hdr.version != kIndexVersionRows) {
    throw std::runtime_error("mmap index: version mismatch");
  }
  // The codec below sizes records by the form: its value is checked first.
  if (hdr.version == kIndexVersionRows) {
    if (hdr.row_form > static_cast<uint8_t>(RowForm::kInt8)) {
      throw std::runtime_error("mmap index: bad row form");
    }
    if (hdr.metric > static_cast<uint8_t>(Metric::kIp)) {
      throw std::runtime_error("mmap index: bad metric");
    }
    // A writer gives float32 L2 rows version 1, whose bytes every reader knows.
    if (RowCodec::of(hdr).kind().plain()) {
      throw std::runtime_error("mmap index: version 2 of version-1 rows");
    }
  }
  const IndexLayout layout(hdr);

  max_level_ = hdr.max_level;
  n_ = hdr.n;
  dim_ = hdr.dim;
  codec_ = layout.codec();
  max_m0_ = hdr.max_m0;
  entry_point_ = static_cast<uint32_t>(hdr.entry_point);
  params_.M = hdr.M;
  params_.extra_param = hdr.extra_param;
  // An index keeps no per-node heap arrays (queries use per-thread marks); a node count beyond
  // what any array could hold is refused here, before the block checks, with the standard length
  // error.
  if (n_ > std::vector<uint32_t>().max_size()) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }

  if (hdr.l0_off == 0 || hdr.l0_bytes == 0)
    throw std::runtime_error("mmap index: missing L0 block");
  if (!block_in_file(hdr.l0_off, hdr.l0_bytes, 1, size)) {
    throw std::runtime_error("mmap index: L0 block out of range");
  }
  l0_block_ = base + layout.record(0);
  l0_stride_ = hdr.l0_stride;
  l0_nbr_off_ = hdr.l0_nbr_off;
  l0_vec_off_ = hdr.l0_vec_off;

  if (hdr.levels_off == 0 || hdr.upper_base_off == 0 || hdr.up_deg_off == 0 ||
      hdr.up_nbr_off == 0) {
    throw std::runtime_error("mmap index: missing pooled upper-level offsets");
  }
  uint64_t up_nbr_count = 0;
  if (hdr.upper_total != 0 &&
      __builtin_mul_overflow(hdr.upper_total, layout.upper_cap(), &up_nbr_count)) {
    throw std::runtime_error("mmap index: up_nbr size overflow");
  }
  if (!block_in_file(hdr.levels_off, n_, 2, size)) {
    throw std::runtime_error("mmap index: levels out of range");
  }
  if (!block_in_file(hdr.upper_base_off, n_, 4, size)) {
    throw std::runtime_error("mmap index: upper_base out of range");
  }
  if (!block_in_file(hdr.up_deg_off, hdr.upper_total, 2, size)) {
    throw std::runtime_error("mmap index: up_deg out of range");
  }
  if (!block_in_file(hdr.up_nbr_off, up_nbr_count, 4, size)) {
    throw std::runtime_error("mmap index: up_nbr out of range");
  }
  levels_ = reinterpret_cast<const uint16_t*>(base + layout.level(0));
  upper_base_ = reinterpret_cast<const uint32_t*>(base + layout.upper_base(0));
  up_deg_ = reinterpret_cast<const uint16_t*>(base + layout.upper_degree(0));
  up_nbr_ = reinterpret_cast<const uint32_t*>(base + layout.upper_list(0));
  upper_total_ = hdr.upper_total;

  params_.ef_search = ef_search_override > 0 ? ef_search_override : hdr.ef_search;

  if (hdr.extid_offsets_off != 0 && hdr.extid_data_off != 0) read_external_ids(hdr);

  if (hdr.deleted_off != 0 && hdr.deleted_bytes != 0) {
    if (hdr.deleted_bytes != n_) throw std::runtime_error("mmap index: deleted_bytes != n");
    if (!block_in_file(hdr.deleted_off, hdr.deleted_bytes, 1, size)) {
      throw std::runtime_error("mmap index: deleted flags out of range");
    }
    deleted_map_ = base + layout.deleted(0);
  }

  check_header_consistency(hdr);
  if (hdr.version == kIndexVersionRows) read_row_form(hdr);
}

// After check_header_consistency: n and dim are non-zero.
void Index::read_row_form(const IndexFileHeader& hdr) {
  const RowCodec kind = RowCodec::of(hdr);
  if (hdr.reserved_tail != 0 ||
      std::any_of(std::begin(hdr.reserved), std::end(hdr.reserved), [](uint8_t b) { return b; })) {
    throw std::runtime_error("mmap index: reserved header bytes set");
  }
  const uint64_t size = map_.size;
  const IndexLayout layout(hdr);
  std::shared_ptr<const ScalarQuantiser> quantiser;
  if (kind.form() == RowForm::kInt8) {
    if (hdr.quantiser_off == 0 || hdr.quantiser_off % 4 != 0 ||
        !block_in_file(hdr.quantiser_off, dim_, ScalarQuantiser::block_bytes(1), size)) {
      throw std::runtime_error("mmap index: quantiser out of range");
    }
    auto read = std::make_shared<ScalarQuantiser>(
        ScalarQuantiser::read(map_.data + layout.quantiser(), dim_));
    if (read->offset.empty()) throw std::runtime_error("mmap index: bad quantiser");
    quantiser = std::move(read);
  } else if (hdr.quantiser_off != 0) {
    throw std::runtime_error("mmap index: quantiser without int8 rows");
  }
  if (kind.stores_exact_rows()) {
    if (hdr.rerank_off != 0) throw std::runtime_error("mmap index: re-ranking rows of float32 rows");
  } else if (hdr.rerank_off == 0 || hdr.rerank_off % 4 != 0 ||
             !block_in_file(hdr.rerank_off, n_, 4 * dim_, size)) {
    throw std::runtime_error("mmap index: re-ranking rows out of range");
  } else {
    rerank_rows_ = reinterpret_cast<const float*>(map_.data + layout.rerank_row(0));
    // A search reads a few of these rows, each at a random place; read-ahead around each fault
    // would make most of the block resident for rows no search asked for.
    map_.advise_random(layout.rerank_row(0), rerank_bytes());
  }
  codec_ = RowCodec(kind.kind(), dim_, std::move(quantiser));
}

bool Index::unchanged_since_load(uint64_t size) const {
  if (size != map_.size) return false;  // checked first: a shorter file's pages may be gone
  IndexFileHeader now;
  std::memcpy(&now, map_.data, sizeof(now));
  now.deleted_count = loaded_header_.deleted_count;
  return std::memcmp(&now, &loaded_header_, sizeof(now)) == 0;
}

void Index::read_external_ids(const IndexFileHeader& hdr) {
  const uint64_t size = map_.size;
  // The table has n + 1 entries; compared as "fewer than n + 1 fit" so that n + 1 cannot wrap.
  if (hdr.extid_offsets_off > size || (size - hdr.extid_offsets_off) / 8 <= n_) {
    throw std::runtime_error("mmap index: extid_offsets out of range");
  }
  if (!block_in_file(hdr.extid_data_off, hdr.extid_data_bytes, 1, size)) {
    throw std::runtime_error("mmap index: extid_data out of range");
  }
  const IndexLayout layout(hdr);
  const auto id_offset = [&](uint64_t i) { return read_u64(map_.data + layout.id_offset(i)); };
  const char* const bytes = reinterpret_cast<const char*>(map_.data + layout.id_bytes(0));
  if (id_offset(n_) != hdr.extid_data_bytes) {
    throw std::runtime_error("mmap index: extid_offsets[n] != extid_data_bytes");
  }
  external_ids_.resize(n_);
  ext_to_node_.reserve(n_);
  for (uint64_t i = 0; i < n_; ++i) {
    const uint64_t a = id_offset(i);
    const uint64_t b = id_offset(i + 1);
    if (b < a || b > hdr.extid_data_bytes) {
      throw std::runtime_error("mmap index: bad extid offset range");
    }
    external_ids_[i].assign(bytes + a, b - a);
    if (!ext_to_node_.emplace(external_ids_[i], static_cast<uint32_t>(i)).second) {
      throw std::runtime_error("duplicate external id in index file");
    }
  }
}

// Constant-time checks that make every read of search and export land inside the mapping with
// natural alignment, whatever the blocks contain. A file written by save always passes them; the
// per-element guards left to the search loops are neighbour ids >= n, level-0 counts above
// max_m0 and upper slots beyond upper_total.
void Index::check_header_consistency(const IndexFileHeader& hdr) const {
  if (n_ == 0 || n_ > 0xFFFFFFFFull) throw std::runtime_error("mmap index: bad node count");
  if (dim_ == 0) throw std::runtime_error("mmap index: bad dim");
  const bool records_fit = hdr.l0_stride != 0 && hdr.l0_bytes % hdr.l0_stride == 0 &&
                           hdr.l0_bytes / hdr.l0_stride == n_ && hdr.l0_nbr_off <= hdr.l0_vec_off &&
                           hdr.l0_vec_off - hdr.l0_nbr_off >= 4 + 4 * uint64_t{hdr.max_m0} &&
                           hdr.l0_vec_off <= hdr.l0_stride &&
                           hdr.l0_stride - hdr.l0_vec_off >= codec_.row_bytes();
  if (!records_fit) throw std::runtime_error("mmap index: bad l0 layout");
  const bool aligned = (hdr.l0_off | hdr.l0_stride | hdr.l0_nbr_off | hdr.l0_vec_off) % 4 == 0 &&
                       (hdr.upper_base_off | hdr.up_nbr_off) % 4 == 0 &&
                       (hdr.levels_off | hdr.up_deg_off) % 2 == 0 &&
                       (hdr.l0_off + hdr.l0_vec_off) % codec_.row_align() == 0 &&
                       hdr.l0_stride % codec_.row_align() == 0;
  if (!aligned) throw std::runtime_error("mmap index: misaligned block");
  if (entry_point_ >= n_) throw std::runtime_error("mmap index: bad entry point");
  if (max_level_ < 0 || max_level_ > 65535) throw std::runtime_error("mmap index: bad max level");
  if (hdr.upper_total > 0 && hdr.M < 1) throw std::runtime_error("mmap index: bad upper layout");
}

}  // namespace ghnsw
