// ghnsw::GraphBuilder: constructs one HNSW graph over a vectors file and writes it as an index
// file, which ghnsw::Index (index/index.h) then maps for search.
//
// The constructor (fit) maps the vectors file read-only, checks the ids, draws every node's level
// and creates the adjacency in the spill files of index/spill_files.h, named from the spill
// prefix, which the builder removes when it goes (also when fit throws). insert() links node 0,
// 1, ..., n-1 in order; build() links them all; save() writes the file.
// Construction is deterministic: the same vectors, ids and Params give byte-identical index files.
// build() with one job is insert(0), ..., insert(n-1) on the calling thread; with more jobs it is
// the batched build of parallel_build.cc, whose file is the same for every job count above one
// (but not the one-job file). fit refuses an M outside 1..32767 (16-bit degrees). Failures throw
// std::runtime_error with the messages of the file that implements the operation; a constructor
// that throws leaves nothing behind.
// resume() lets a build continue a saved graph of its first rows instead of linking them again;
// see there for when the file is still the one a whole build gives.
// No node is ever deleted during a build: every node below n is alive.
// The builder holds the row codec of the file it writes (index/row_codec.h), of the row kind it is
// given: it weighs its float32 input rows with the codec's metric (the graph is built on the
// float32 rows whatever the form), and save() stores each row as the codec encodes it, with the
// float32 rows beside the codes for a compact form. The int8 form's quantiser is learned by fit
// from all n rows (the first rows' segment's included), so every segment has its own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fs/mmap_file.h"
#include "index/build_control.h"
#include "index/index.h"
#include "index/params.h"
#include "index/row_codec.h"
#include "index/spill_files.h"

namespace ghnsw {

class GraphBuilder {
 public:
  // fit: prepares an empty graph over `vectors_path` (n = ids.size() rows of `dim` floats).
  // With `first_rows`, a segment of the builder's row kind holding at most n rows, its rows are
  // rows 0..first_rows->n()-1, read from its mapping (which must outlive the builder), and the
  // file holds only the rows after them (none: the file is not opened); see resume(). `kind` is
  // the form and metric of the file saved.
  GraphBuilder(const std::string& vectors_path, const std::vector<std::string>& ids, uint64_t dim,
               const Params& params, const std::string& spill_prefix,
               const Index* first_rows = nullptr, RowKind kind = {});

  GraphBuilder(const GraphBuilder&) = delete;
  GraphBuilder& operator=(const GraphBuilder&) = delete;
  ~GraphBuilder() = default;

  // Links node q; call once per node in ascending order.
  void insert(uint64_t q);
  // Links every node not yet linked, on n_jobs threads (n_jobs <= 1: insert() in order on the
  // calling thread). `control` may be null; see BuildControl for progress and cancellation (its
  // total is the number of nodes this call links).
  void build(int n_jobs, BuildControl* control);
  // Takes `base`, a saved graph over this builder's first base.n() rows, as the state that
  // insert() of those rows leaves, so that build() links only the rows after them. Inserting
  // row q depends on nothing but the graph of rows 0..q-1 and q's level, and every level is drawn
  // from the seed for all n rows up front; so when base was built on one job from the same rows
  // with the same M, ef_construction and rng_seed, a one-job build() after resume() saves the
  // very file a whole one-job build gives. The file does not record ef_construction or the seed:
  // the caller vouches for them and for the rows. What the file does show is checked: row kind,
  // M, every node's level and first upper slot, entry point and top level, list sizes, and that
  // every listed neighbour is one of base's rows. Returns false, leaving the builder as it was,
  // when a check fails. Only for a builder that has linked nothing; a resumed builder is built
  // on one job (build() with more throws std::logic_error).
  bool resume(const Index& base);
  // Writes the graph to `path` (created or truncated; no rename, no directory sync).
  void save(const std::string& path) const;

  uint64_t n() const { return n_; }
  int32_t max_level() const { return max_level_; }
  uint32_t entry_point() const { return entry_point_; }

 private:
  friend class BatchedBuild;

  struct List {
    uint16_t* count;
    uint32_t* ids;
    uint64_t cap;
  };
  // The scratch of one thread's layer searches. The sequential build uses the builder's own; each
  // thread of a batched build has one.
  struct Scratch {
    std::vector<uint32_t> visited;  // n visit marks, allocated on first use
    uint32_t visit_epoch = 0;
    std::vector<uint32_t> scan_ids;  // the ids of one list scan
    std::vector<float> scan_dists;   // and their distances
    std::vector<std::pair<float, uint32_t>> candidates, results;  // layer-search heaps
  };
  // Node v's list on `level` in the spill files; needs level <= the level of v. The pointers are
  // writable even from a const builder: only the link steps write through them.
  List list_of(uint32_t v, int level) const;
  // The one order of candidate lists: by distance_key alone (unstable), so NaN last.
  static float distance_key(float d);
  static void sort_nearest_first(std::vector<std::pair<float, uint32_t>>& pairs);
  void draw_levels(uint64_t seed);
  void build_batched(int n_jobs, BuildControl* control);  // parallel_build.cc
  // Greedy descent for q from `cur` through levels `top` down to `above` + 1; returns the node
  // where it ends (cur itself when top <= above).
  uint32_t descend(uint32_t q, uint32_t cur, int top, int above, Scratch& s) const;
  std::vector<std::pair<float, uint32_t>> search_layer(uint32_t q, uint32_t start, int level,
                                                       Scratch& s) const;
  std::vector<uint32_t> select_neighbors(uint32_t owner, const std::vector<uint32_t>& candidates,
                                         uint64_t cap) const;
  bool dominated(uint32_t c, float dc, const std::vector<uint32_t>& selected) const;
  void add_link(uint32_t a, int level, uint32_t b);
  // Node v's float32 row.
  const float* vec(uint32_t v) const {
    return v < first_n_ ? first_rows_->exact_row(v) : vectors_ + (uint64_t{v} - first_n_) * dim_;
  }
  float dist(uint32_t a, uint32_t b) const { return codec_.exact_distance(vec(a), vec(b)); }
  // out[j] = dist(a, ids[j]) for j < count, several at a time. Without first rows every row is
  // in the file, and the lookup skips the test of vec(): this is the builds' innermost loop.
  void dists(uint32_t a, const uint32_t* ids, std::size_t count, float* out) const {
    if (first_n_ == 0) {
      codec_.exact_distances(vec(a), ids, count,
                             [this](uint32_t v) { return vectors_ + uint64_t{v} * dim_; }, out);
    } else {
      codec_.exact_distances(vec(a), ids, count, [this](uint32_t v) { return vec(v); }, out);
    }
  }
  // M as every size and slot computation uses it: the signed 32-bit value widened to 64 bits.
  uint64_t upper_cap() const { return static_cast<uint64_t>(static_cast<int64_t>(params_.M)); }

  Params params_;
  uint64_t n_ = 0;
  uint64_t dim_ = 0;
  RowCodec codec_;
  uint64_t max_m0_ = 0;
  std::vector<std::string> external_ids_;

  const Index* first_rows_ = nullptr;
  uint64_t first_n_ = 0;  // rows read from first_rows_
  MmapFile vec_file_;
  const float* vectors_ = nullptr;  // row first_n_ onwards
  std::vector<int32_t> levels_;
  std::vector<uint32_t> upper_base_;  // node v's first upper slot
  uint64_t upper_total_ = 0;
  SpillFiles spill_;
  // The spill arrays, as spill_ maps them.
  uint16_t* l0_deg_ = nullptr;
  uint32_t* l0_nbr_ = nullptr;
  uint16_t* up_deg_ = nullptr;
  uint32_t* up_nbr_ = nullptr;

  Scratch scratch_;
  uint64_t linked_ = 0;  // rows a resume() took as linked; build() starts after them
  int32_t max_level_ = -1;
  uint32_t entry_point_ = kNoEntryPoint;
};

}  // namespace ghnsw
