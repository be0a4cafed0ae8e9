#include "index/index_layout.h"

namespace ghnsw {

IndexLayout IndexLayout::plan(IndexFileHeader h) {
  const uint64_t n = h.n;
  h.l0_nbr_off = 0;
  h.l0_vec_off = align_up(4 + 4 * uint64_t{h.max_m0}, kRecordAlign);
  h.l0_stride = h.l0_vec_off + align_up(RowCodec::of(h).row_bytes(), kRecordAlign);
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
  h.extid_data_off = align_up(h.extid_offsets_off + 8 * (n + 1), kBlockAlign);
  return IndexLayout(h);
}

}  // namespace ghnsw
