// ghnsw::IndexLayout: where each element of an index file lies, derived from the header alone.
//
// Every reader and writer of index files addresses blocks through this one object: the graph
// builder plans the blocks of a new file with plan(), and the load, the deleted-flag writes and
// the tests' file readers take the offsets a file's header holds. Positions are plain byte
// offsets from the start of the file; nothing here checks them against a file size (a loaded file
// is checked once, at load, before any of them is used).
#pragma once

#include <cstdint>

#include "index/index_file_header.h"
#include "index/row_codec.h"

namespace ghnsw {

class IndexLayout {
 public:
  explicit IndexLayout(const IndexFileHeader& h) : h_(h) {}

  // The layout of a new file: `shape` with its block fields (the level-0 record geometry, every
  // block offset, deleted_bytes) set from its shape fields n, dim, M, max_m0, upper_total and
  // extid_data_bytes (and, in a version-2 shape, row_form and metric), the blocks in file order,
  // each on a block boundary, ids included. A record's row takes the bytes the header's row codec
  // gives it. A version-2 file packs its records on 16 bytes (its rows are the hot part of the
  // file, and a 64-byte pad after the neighbour list would be a tenth of an int8 record), and
  // adds the quantiser (int8 rows) and the float32 rows for re-ranking (compact forms) after the
  // ids.
  static IndexLayout plan(IndexFileHeader shape);
  // The size of a planned file: its last block rounded up to a block boundary.
  uint64_t planned_size() const;
  // Bytes of the hot part (every block a walk may touch: all but the re-ranking rows), and of
  // the re-ranking rows, as planned.
  uint64_t rerank_bytes() const { return h_.rerank_off == 0 ? 0 : h_.n * 4 * uint64_t{h_.dim}; }

  const IndexFileHeader& header() const { return h_; }
  // How the file's rows are stored and weighed.
  RowCodec codec() const { return RowCodec::of(h_); }

  // Node v's level-0 record, its neighbour list (a u32 count, then the slots) and its stored row.
  uint64_t record(uint64_t v) const { return h_.l0_off + v * h_.l0_stride; }
  uint64_t neighbors(uint64_t v) const { return record(v) + h_.l0_nbr_off; }
  uint64_t row(uint64_t v) const { return record(v) + h_.l0_vec_off; }
  // Node v's top level (u16) and first upper slot (u32).
  uint64_t level(uint64_t v) const { return h_.levels_off + 2 * v; }
  uint64_t upper_base(uint64_t v) const { return h_.upper_base_off + 4 * v; }
  // Upper slot s: its degree (u16) and its list of M u32 slots.
  uint64_t upper_degree(uint64_t s) const { return h_.up_deg_off + 2 * s; }
  uint64_t upper_list(uint64_t s) const { return h_.up_nbr_off + 4 * s * upper_cap(); }
  // Node v's deleted flag (one byte).
  uint64_t deleted(uint64_t v) const { return h_.deleted_off + v; }
  // Entry i of the id offset table (u64; n + 1 entries), and the byte at offset `at` of the names.
  uint64_t id_offset(uint64_t i) const { return h_.extid_offsets_off + 8 * i; }
  uint64_t id_bytes(uint64_t at) const { return h_.extid_data_off + at; }
  // Node v's float32 row kept for re-ranking (files whose rows are codes), and the quantiser.
  uint64_t rerank_row(uint64_t v) const { return h_.rerank_off + 4 * uint64_t{h_.dim} * v; }
  uint64_t quantiser() const { return h_.quantiser_off; }

  // M as every slot computation uses it: the signed 32-bit value widened to 64 bits.
  uint64_t upper_cap() const { return static_cast<uint64_t>(static_cast<int64_t>(h_.M)); }

 private:
  IndexFileHeader h_;
};

}  // namespace ghnsw
