/*
 * Computes block offsets for a new index file by running a cursor from the header page to the last
 * block. Each offset builds on the one before, so the order of the assignments is the order of the
 * blocks.
 */
#include "index/index_layout.h"

namespace ghnsw {

IndexLayout IndexLayout::plan(IndexFileHeader h) {
  const uint64_t n = h.n;
  const RowCodec codec = RowCodec::of(h);
  const uint64_t record_align = h.version == kIndexVersionRows ? 16 : kRecordAlign;
  h.l0_nbr_off = 0;
  // The count and max_m0 slots, padded: with max_m0 = 32 the 132 bytes become 144 on 16-byte
  // alignment and 192 on 64.
  h.l0_vec_off = align_up(4 + 4 * uint64_t{h.max_m0}, record_align);
  h.l0_stride = h.l0_vec_off + align_up(codec.row_bytes(), record_align);
  h.l0_off = kBlockAlign;
  h.l0_bytes = h.l0_stride * n;
  h.levels_off = align_up(h.l0_off + h.l0_bytes, kBlockAlign);
  h.upper_base_off = align_up(h.levels_off + 2 * n, kBlockAlign);
  h.up_deg_off = align_up(h.upper_base_off + 4 * n, kBlockAlign);
  h.up_nbr_off = align_up(h.up_deg_off + 2 * h.upper_total, kBlockAlign);
  // The upper lists end where a list after the last one would begin.
  h.deleted_off = align_up(IndexLayout(h).upper_list(h.upper_total), kBlockAlign);
  h.deleted_bytes = n;
  h.extid_offsets_off = align_up(h.deleted_off + n, kBlockAlign);
  // The table has n + 1 entries, so id i ends where entry i + 1 begins.
  h.extid_data_off = align_up(h.extid_offsets_off + 8 * (n + 1), kBlockAlign);
  uint64_t end = h.extid_data_off + h.extid_data_bytes;
  h.quantiser_off = 0;
  h.rerank_off = 0;
  if (codec.form() == RowForm::kInt8) {
    h.quantiser_off = align_up(end, kBlockAlign);
    end = h.quantiser_off + ScalarQuantiser::block_bytes(h.dim);
  }
  if (!codec.stores_exact_rows()) {
    h.rerank_off = align_up(end, kBlockAlign);
    end = h.rerank_off + 4 * uint64_t{h.dim} * n;
  }
  return IndexLayout(h);
}

uint64_t IndexLayout::planned_size() const {
  uint64_t end = h_.extid_data_off + h_.extid_data_bytes;
  // Later blocks overwrite end, so the tests must follow file order.
  if (h_.quantiser_off != 0) end = h_.quantiser_off + ScalarQuantiser::block_bytes(h_.dim);
  if (h_.rerank_off != 0) end = h_.rerank_off + rerank_bytes();
  return align_up(end, kBlockAlign);
}

}  // namespace ghnsw
