// ghnsw::Index: one HNSW graph over n rows of dimension dim, stored and weighed as the file's row
// codec says (index/row_codec.h: float32, float16 or int8 rows, squared L2 or 1 - dot), with dense node ids 0..n-1 mapped
// one-to-one to caller-supplied external ids; and ghnsw::Params (index/params.h), the values it
// is built and searched with.
//
// An Index is a mapped index file (a segment): the constructor maps the file read-only, validates
// it and points into the mapping; only external ids, their map and a few scalars reach the heap.
// It is searched (from any number of threads at once), exported, and has its deleted flags set in
// place in its own file; it is never extended or rewritten. Index files are written by
// ghnsw::GraphBuilder (index/graph_builder.h); index/index_layout.h says where each block lies.
// Loading checks that every block lies inside the file and that the header describes records and
// slots the readers can walk; block contents are not scanned, so search and export skip
// neighbour ids >= n, clamp counts and never leave the mapping, whatever a damaged file holds.
// Failures throw std::runtime_error with the messages of the file that implements the operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/mmap_file.h"
#include "index/index_file_header.h"
#include "index/params.h"
#include "index/row_codec.h"

namespace ghnsw {

// (distance, node id) pairs of one search, unsorted.
using SearchResult = std::vector<std::pair<float, uint32_t>>;

class Index {
 public:
  // Maps and validates the index file at `path`; ef_search_override > 0 replaces the file's
  // default beam width.
  Index(const std::string& path, int32_t ef_search_override);

  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index() = default;

  // The graph walk: up to max(ef, k, 1) returnable nodes near `query` (alive, and with a zero
  // byte in `excluded` when that is given: one byte per node), as a max-heap on distance (a
  // farthest pair first). Nodes that may not be returned are walked through like the others but
  // never held, and the walk goes on until it holds max(ef, k, 1) of them or runs out of nodes it
  // can reach; so it may hold fewer, or none, when deletes or the mask cut nodes off. The walk
  // weighs stored rows. When they are codes, the rerank_count(k, beam) nodes it holds nearest by
  // code distance (all, when it holds fewer) are weighed again on their float32 rows and the
  // rest dropped, so the distances returned are always the exact kernel's. Thread-safe, uses
  // thread-local scratch.
  SearchResult search(const float* query, int32_t k, uint32_t ef,
                      const uint8_t* excluded = nullptr) const;
  // How the rows are stored and weighed.
  const RowCodec& codec() const { return codec_; }
  // How many of the nodes a walk on codes holds are re-ranked: max(16, 2k, beam / 8). The codes
  // order rows nearly as their float32 values do, so the true k nearest lie among the first few
  // times k by code distance; re-ranking the whole beam read a float32 row (four times the
  // code's bytes, at a random place) for every node held, which cost search time and made the
  // whole re-ranking block resident. Floor and share keep small k and wide beams safe: raising
  // ef still raises what is re-ranked.
  static constexpr uint64_t kRerankFloor = 16;
  static constexpr uint64_t kRerankPerResult = 2;
  static constexpr uint64_t kRerankBeamShare = 8;
  static uint64_t rerank_count(int32_t k, uint32_t beam);
  // Node v's stored row, its float32 row (the stored row itself, or the one kept for
  // re-ranking), and those dim float32 values written to `out` (v must be < n).
  const uint8_t* row(uint64_t v) const { return l0_row(static_cast<uint32_t>(v)); }
  const float* exact_row(uint64_t v) const {
    return rerank_rows_ != nullptr ? rerank_rows_ + v * dim_
                                   : reinterpret_cast<const float*>(row(v));
  }
  void decode_row(uint64_t v, float* out) const {
    std::memcpy(out, exact_row(v), sizeof(float) * dim_);
  }
  // Bytes of the file's float32 rows kept for re-ranking (0 when the stored rows are those), and
  // of the whole file.
  uint64_t rerank_bytes() const { return rerank_rows_ != nullptr ? 4 * dim_ * n_ : 0; }
  uint64_t file_bytes() const { return map_.size; }

  // Vectors of all alive nodes, in node order, to a new vectors file at `path`; their external
  // ids to `out_ids` (left untouched when no node is written). Nodes whose external id is in
  // `skip` are left out like deleted ones (an upsert's rebuild drops the rows it replaces without
  // flagging them first).
  void export_alive_vectors_to_file(const std::string& path, std::vector<std::string>& out_ids,
                                    const std::unordered_set<std::string>* skip = nullptr) const;

  // Marks the nodes of `ids` deleted in this index's own file, in place and durably, all or none
  // (ghnsw::DeletedFlagWrite, index/deleted_flags.h); every mapping of the file, this index's
  // included, sees the flags at once. A file another one replaced at the index's path is refused.
  // Ids the index does not hold are appended to *not_found when given. Returns the number of
  // flags changed 0 -> 1.
  uint64_t persist(const std::vector<std::string>& ids, std::vector<std::string>* not_found);

  // The one deleted test every caller uses; v must be < n.
  bool is_deleted(uint64_t v) const { return deleted_map_ != nullptr && deleted_map_[v] != 0; }
  // Whether the file has a deleted-flag block (without one, no node is ever deleted).
  bool has_deleted_flags() const { return deleted_map_ != nullptr; }
  // Whether the mapped file still looks as it did at load: `size` (its size now) is the size
  // mapped, and its header, but for the deleted count, is the one read then. A file is changed in
  // place only by its flags; anything else means it was rewritten under the mapping.
  bool unchanged_since_load(uint64_t size) const;

  uint64_t n() const { return n_; }
  // The path the index was loaded from.
  const std::string& path() const { return path_; }
  uint64_t dim() const { return dim_; }
  // Descriptor of the mapped index file; it stays open while the index lives, so fstat() on it
  // names the file this index reads.
  int mapped_fd() const { return map_.fd; }
  // M, extra_param and ef_search (the override, or the file's) as the file gives them;
  // ef_construction is not stored in a file and keeps its default.
  const Params& params() const { return params_; }
  const std::vector<std::string>& external_ids() const { return external_ids_; }
  const std::unordered_map<std::string, uint32_t>& ext_to_node() const { return ext_to_node_; }
  // The header's count of deleted flags, read from the mapping: a count that persist() of this
  // or any other process updated in the file shows at once, like the flags.
  uint64_t deleted_count() const {
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(
                               map_.data + offsetof(IndexFileHeader, deleted_count)),
                           __ATOMIC_RELAXED);
  }
  int32_t max_level() const { return max_level_; }
  uint32_t entry_point() const { return entry_point_; }

  // A neighbour list read from the mapping, returned by value so that the count stays in a
  // register in the search loops.
  struct NeighborList {
    const uint32_t* ids;
    uint32_t count;
  };
  // Node v's level-0 neighbours (v < n); the count is clamped to the record's capacity.
  NeighborList l0_neighbors(uint32_t v) const {
    const uint32_t* list = reinterpret_cast<const uint32_t*>(l0_record(v) + l0_nbr_off_);
    return {list + 1, list[0] < max_m0_ ? list[0] : max_m0_};
  }
  uint32_t max_m0() const { return max_m0_; }
  // The upper levels as stored, for a build that continues this graph (GraphBuilder::resume):
  // node v's top level and first upper slot, and per slot its degree and M list places (every
  // place, also those past the degree).
  struct UpperBlocks {
    const uint16_t* levels;
    const uint32_t* first_slot;
    const uint16_t* degrees;
    const uint32_t* lists;
    uint64_t slots;
  };
  UpperBlocks upper_blocks() const { return {levels_, upper_base_, up_deg_, up_nbr_, upper_total_}; }

 private:
  void read_external_ids(const IndexFileHeader& hdr);
  void check_header_consistency(const IndexFileHeader& hdr) const;
  // The version-2 fields: row form, metric, reserved bytes, quantiser and re-ranking rows.
  void read_row_form(const IndexFileHeader& hdr);
  // Keeps the `keep` results nearest by code distance and replaces their distances by the exact
  // ones (rows stored as codes).
  void rerank(const float* query, SearchResult& results, uint64_t keep) const;
  const uint8_t* l0_record(uint32_t v) const {
    return l0_block_ + static_cast<uint64_t>(v) * l0_stride_;
  }
  const uint8_t* l0_row(uint32_t v) const { return l0_record(v) + l0_vec_off_; }
  // Node v's neighbours on upper level l >= 1 (count clamped to M); an empty list when the stored
  // level or first slot of v gives it no slot on that level.
  NeighborList upper_neighbors(uint32_t v, int l) const;
  // The ids of one list scan (those below n, in list order) and their distances to the query.
  struct Scan {
    uint32_t* ids;  // room for the longest list
    float* dists;
    uint32_t count;
  };
  // One greedy pass over a list: moves *cur to any listed node nearer to the query than *d_cur,
  // leaving the ids and distances it took in `scan`. Returns whether *cur changed.
  bool greedy_scan(PreparedQuery query, NeighborList list, Scan& scan, uint32_t* cur,
                   float* d_cur) const;

  std::string path_;
  MmapFile map_;
  IndexFileHeader loaded_header_{};  // the header as read at load
  Params params_;
  uint64_t n_ = 0;
  uint64_t dim_ = 0;
  RowCodec codec_{RowForm::kFloat32, Metric::kL2, 0};  // set from the header at load
  uint32_t max_m0_ = 0;
  int32_t max_level_ = -1;
  uint32_t entry_point_ = kNoEntryPoint;
  std::vector<std::string> external_ids_;
  std::unordered_map<std::string, uint32_t> ext_to_node_;

  // Views into map_.
  const uint8_t* deleted_map_ = nullptr;  // null when the file has no deleted block
  const float* rerank_rows_ = nullptr;    // null when the stored rows are float32
  const uint8_t* l0_block_ = nullptr;
  uint64_t l0_stride_ = 0;
  uint64_t l0_nbr_off_ = 0;
  uint64_t l0_vec_off_ = 0;
  const uint16_t* levels_ = nullptr;
  const uint32_t* upper_base_ = nullptr;
  const uint16_t* up_deg_ = nullptr;
  const uint32_t* up_nbr_ = nullptr;
  uint64_t upper_total_ = 0;
};

}  // namespace ghnsw
