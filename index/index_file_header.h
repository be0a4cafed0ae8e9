// The 216-byte header at offset 0 of every index file. Save, load and the in-place deleted-flag
// update all read and write this one struct; no code addresses header fields by raw offset, and
// the blocks the header points to are addressed through IndexLayout (index/index_layout.h).
//
// docs/format.md describes the file: every header field, the blocks in their order and what the
// loader checks. In short: header (page 0) | level-0 records (neighbours, then the vector) | levels
// | upper base | upper degrees | upper neighbours | deleted flags | external-id offsets and bytes,
// each block on a 4096-byte boundary; a version-2 file adds a quantiser block and a block of
// float32 rows for re-ranking after the ids.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ghnsw {

inline constexpr char kIndexMagic[8] = {'G', 'H', 'N', 'S', 'W', 'I', 'D', 'X'};
// Version 1: float32 rows under squared L2, the reserved bytes ignored. Version 2: any other row
// form or metric, named by the fields that version 1 reserved (a version-1 reader refuses the file
// by its version instead of reading codes as floats).
inline constexpr uint32_t kIndexVersion = 1;
inline constexpr uint32_t kIndexVersionRows = 2;
inline constexpr uint64_t kBlockAlign = 4096;
inline constexpr uint64_t kRecordAlign = 64;

inline constexpr uint64_t align_up(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }

struct IndexFileHeader {
  char magic[8];
  uint32_t version;
  uint32_t dim;
  uint64_t n;
  int32_t M;
  uint32_t max_m0;
  int32_t max_level;
  int32_t entry_point;
  int32_t extra_param;
  int32_t ef_search;
  uint64_t l0_off;
  uint64_t l0_bytes;
  uint64_t l0_stride;
  uint64_t l0_nbr_off;
  uint64_t l0_vec_off;
  uint64_t levels_off;
  uint64_t upper_base_off;
  uint64_t up_deg_off;
  uint64_t up_nbr_off;
  uint64_t upper_total;
  uint64_t deleted_off;
  uint64_t deleted_bytes;
  uint64_t extid_offsets_off;
  uint64_t extid_data_off;
  uint64_t extid_data_bytes;
  uint64_t reserved_word;
  uint64_t deleted_count;
  // Version 2 only (zero in what version 1 writes): the row form and metric (RowForm, Metric of
  // index/row_codec.h), the block of float32 rows kept for re-ranking and the quantiser block
  // (each 0 when the form has none).
  uint8_t row_form;
  uint8_t metric;
  uint8_t reserved[6];
  uint64_t rerank_off;
  uint64_t quantiser_off;
  uint64_t reserved_tail;
};

static_assert(sizeof(IndexFileHeader) == 216);
static_assert(offsetof(IndexFileHeader, magic) == 0);
static_assert(offsetof(IndexFileHeader, version) == 8);
static_assert(offsetof(IndexFileHeader, dim) == 12);
static_assert(offsetof(IndexFileHeader, n) == 16);
static_assert(offsetof(IndexFileHeader, M) == 24);
static_assert(offsetof(IndexFileHeader, max_m0) == 28);
static_assert(offsetof(IndexFileHeader, max_level) == 32);
static_assert(offsetof(IndexFileHeader, entry_point) == 36);
static_assert(offsetof(IndexFileHeader, extra_param) == 40);
static_assert(offsetof(IndexFileHeader, ef_search) == 44);
static_assert(offsetof(IndexFileHeader, l0_off) == 48);
static_assert(offsetof(IndexFileHeader, l0_bytes) == 56);
static_assert(offsetof(IndexFileHeader, l0_stride) == 64);
static_assert(offsetof(IndexFileHeader, l0_nbr_off) == 72);
static_assert(offsetof(IndexFileHeader, l0_vec_off) == 80);
static_assert(offsetof(IndexFileHeader, levels_off) == 88);
static_assert(offsetof(IndexFileHeader, upper_base_off) == 96);
static_assert(offsetof(IndexFileHeader, up_deg_off) == 104);
static_assert(offsetof(IndexFileHeader, up_nbr_off) == 112);
static_assert(offsetof(IndexFileHeader, upper_total) == 120);
static_assert(offsetof(IndexFileHeader, deleted_off) == 128);
static_assert(offsetof(IndexFileHeader, deleted_bytes) == 136);
static_assert(offsetof(IndexFileHeader, extid_offsets_off) == 144);
static_assert(offsetof(IndexFileHeader, extid_data_off) == 152);
static_assert(offsetof(IndexFileHeader, extid_data_bytes) == 160);
static_assert(offsetof(IndexFileHeader, reserved_word) == 168);
static_assert(offsetof(IndexFileHeader, deleted_count) == 176);
static_assert(offsetof(IndexFileHeader, row_form) == 184);
static_assert(offsetof(IndexFileHeader, metric) == 185);
static_assert(offsetof(IndexFileHeader, reserved) == 186);
static_assert(offsetof(IndexFileHeader, rerank_off) == 192);
static_assert(offsetof(IndexFileHeader, quantiser_off) == 200);
static_assert(offsetof(IndexFileHeader, reserved_tail) == 208);

}  // namespace ghnsw
