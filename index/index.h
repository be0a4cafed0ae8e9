// ghnsw::Params and ghnsw::Index: one HNSW graph over n float32 vectors of dimension dim, under
// squared L2, with dense node ids 0..n-1 mapped one-to-one to caller-supplied external ids.
//
// An Index lives in one of two forms:
//  - built: the fit constructor prepares an empty graph over a vectors file (read through a
//    read-only mapping), insert() links node 0, 1, ..., n-1 in order, save() writes the index file.
//    Adjacency lives in four memory-mapped spill files named <spill prefix>.l0deg/.l0nbr/.updeg/
//    .upnbr, which the owner removes after destroying the index. A built index is never searched.
//  - loaded: the load constructor maps an index file read-only, validates it and points into the
//    mapping; only external ids, their map and a few scalars reach the heap. A loaded index is
//    searched (from any number of threads at once), exported and has its deleted flags set in
//    place (persist); it is never extended or saved.
// Construction is deterministic: the same vectors, ids and Params give byte-identical index files.
// build() with one job is insert(0), ..., insert(n-1) on the calling thread; with more jobs it is
// the batched build of parallel_build.cc, whose file is the same for every job count above one
// (but not the one-job file). fit refuses an M outside 1..32767 (16-bit degrees). Failures throw
// std::runtime_error with the messages of the file that implements the operation; a constructor
// that throws leaves nothing behind except spill files already created (which the owner removes).
// Loading checks that every block lies inside the file and that the header describes records and
// slots the readers can walk; block contents are not scanned, so search and export skip
// neighbour ids >= n, clamp counts and never leave the mapping, whatever a damaged file holds.
// Search on a built index returns nothing; save on a loaded index throws.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/build_control.h"
#include "index/distance.h"
#include "index/index_file_header.h"
#include "fs/mmap_file.h"

namespace ghnsw {

struct Params {
  int32_t M = 16;                          // neighbour cap on levels >= 1; 2*M on level 0
  int32_t ef_construction = 128;           // beam width of build-time layer searches
  int32_t ef_search = 64;                  // default query beam width, stored in the file header
  uint64_t rng_seed = 124;                 // seed of the level generator
  int32_t extra_param = 2;                 // carried through the file header, never interpreted
  std::string index_file = "index.ghnsw";  // where the build saves
};

// (squared distance, node id) pairs of one search, unsorted, possibly including deleted nodes.
using SearchResult = std::vector<std::pair<float, uint32_t>>;

inline constexpr uint32_t kNoEntryPoint = 0xFFFFFFFFu;

class Index {
 public:
  // fit: prepares the built form over `vectors_path` (n = ids.size() rows of `dim` floats).
  Index(const std::string& vectors_path, const std::vector<std::string>& ids, uint64_t dim,
        const Params& params, const std::string& spill_prefix);
  // load: maps and validates the index file at `path`; ef_search_override > 0 replaces the
  // file's default beam width.
  Index(const std::string& path, int32_t ef_search_override);

  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index() = default;

  // Build (built form): link node q; call once per node in ascending order.
  void insert(uint64_t q);
  // Build (built form): links every node, on n_jobs threads (n_jobs <= 1: insert() in order on
  // the calling thread). `control` may be null; see BuildControl for progress and cancellation.
  void build(int n_jobs, BuildControl* control);
  // Write the built index to `path` (created or truncated; no rename, no directory sync).
  void save(const std::string& path);

  // Query (loaded form); thread-safe, uses thread-local scratch. `excluded`, when given, holds
  // one byte per node; nodes with a non-zero byte are treated exactly as deleted ones.
  SearchResult search(const float* query, int32_t k, uint32_t ef,
                      const uint8_t* excluded = nullptr) const;
  // Node v's vector (loaded form; v must be < n).
  const float* vector(uint64_t v) const { return l0_vector(static_cast<uint32_t>(v)); }

  // Vectors of all alive nodes, in node order, to a new vectors file at `path`; their external
  // ids to `out_ids` (left untouched when no node is written). Nodes whose external id is in
  // `skip` are left out like deleted ones (an upsert's rebuild drops the rows it replaces without
  // flagging them first). Loaded form only.
  void export_alive_vectors_to_file(const std::string& path, std::vector<std::string>& out_ids,
                                    const std::unordered_set<std::string>* skip = nullptr) const;

  // The one deleted test every caller uses; v must be < n.
  bool is_deleted(uint64_t v) const {
    if (deleted_map_ != nullptr) return deleted_map_[v] != 0;
    if (deleted_.size() == n_) return deleted_[v] != 0;
    return false;
  }

  uint64_t n() const { return n_; }
  uint64_t dim() const { return dim_; }
  // Descriptor of the mapped index file (loaded form), -1 otherwise; it stays open while the
  // index lives, so fstat() on it names the file this index reads.
  int mapped_fd() const { return map_.fd; }
  const Params& params() const { return params_; }
  const std::vector<std::string>& external_ids() const { return external_ids_; }
  const std::unordered_map<std::string, uint32_t>& ext_to_node() const { return ext_to_node_; }
  uint64_t deleted_count() const { return deleted_count_; }
  int32_t max_level() const { return max_level_; }
  uint32_t entry_point() const { return entry_point_; }

 private:
  friend class BatchedBuild;
  friend uint64_t persist(Index& index, const std::string& path,
                          const std::vector<std::string>& ids, std::vector<std::string>* not_found);

  // Build-time internals.
  struct BuiltList {
    uint16_t* count;
    uint32_t* ids;
    uint64_t cap;
  };
  // The scratch of one thread's build-time searches. The sequential build uses the index's own
  // (visited_ and visit_epoch_ of the data model are its first two members); each thread of a
  // batched build has one.
  struct BuildScratch {
    std::vector<uint32_t> visited;  // n visit marks, allocated on first use
    uint32_t visit_epoch = 0;
    std::vector<uint32_t> scan_ids;  // the ids of one list scan
    std::vector<float> scan_dists;   // and their distances
    std::vector<std::pair<float, uint32_t>> candidates, results;  // layer-search heaps
  };
  // Node v's list on `level` in the spill files; needs level <= the level of v. The pointers are
  // writable even from a const index: only the link steps write through them.
  BuiltList built_list(uint32_t v, int level) const;
  // The one order of build-time candidate lists: by distance_key alone (unstable), so NaN last.
  static float distance_key(float d);
  static void sort_nearest_first(std::vector<std::pair<float, uint32_t>>& pairs);
  void draw_levels();
  void build_batched(int n_jobs, BuildControl* control);  // parallel_build.cc
  void create_spill_files(const std::string& spill_prefix);
  // Greedy descent for q from `cur` through levels `top` down to `above` + 1; returns the node
  // where it ends (cur itself when top <= above).
  uint32_t descend(uint32_t q, uint32_t cur, int top, int above, BuildScratch& s) const;
  std::vector<std::pair<float, uint32_t>> search_layer(uint32_t q, uint32_t start, int level,
                                                       BuildScratch& s) const;
  std::vector<uint32_t> select_neighbors(uint32_t owner, const std::vector<uint32_t>& candidates,
                                         uint64_t cap) const;
  bool dominated(uint32_t c, float dc, const std::vector<uint32_t>& selected) const;
  void add_link(uint32_t a, int level, uint32_t b);
  const float* vec(uint32_t v) const { return vectors_ + static_cast<uint64_t>(v) * dim_; }
  float dist(uint32_t a, uint32_t b) const { return dist_(vec(a), vec(b), dim_); }
  // out[j] = dist(a, ids[j]) for j < count, several at a time.
  void dists(uint32_t a, const uint32_t* ids, std::size_t count, float* out) const {
    l2_sqr_ids(vec(a), ids, count, dim_, [this](uint32_t v) { return vec(v); }, out);
  }
  bool alive(uint64_t v) const { return v < n_ && !is_deleted(v); }

  // M as every size and slot computation uses it: the signed 32-bit value widened to 64 bits.
  uint64_t upper_cap() const { return static_cast<uint64_t>(static_cast<int64_t>(params_.M)); }

  // Loaded-form internals.
  void read_external_ids(const IndexFileHeader& hdr);
  void check_header_consistency(const IndexFileHeader& hdr) const;
  const uint8_t* l0_record(uint32_t v) const {
    return l0_block_ + static_cast<uint64_t>(v) * l0_stride_;
  }
  const float* l0_vector(uint32_t v) const {
    return reinterpret_cast<const float*>(l0_record(v) + l0_vec_off_);
  }
  // A neighbour list read from the mapping, returned by value so that the count stays in a
  // register in the search loops.
  struct NeighborList {
    const uint32_t* ids;
    uint32_t count;
  };
  // Node v's level-0 neighbours; the count is clamped to the record's capacity.
  NeighborList l0_neighbors(uint32_t v) const {
    const uint32_t* list = reinterpret_cast<const uint32_t*>(l0_record(v) + l0_nbr_off_);
    return {list + 1, list[0] < max_m0_32_ ? list[0] : max_m0_32_};
  }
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
  bool greedy_scan(const float* query, NeighborList list, Scan& scan, uint32_t* cur,
                   float* d_cur) const;

  // Members in the order of the data model.
  const uint8_t* deleted_map_ = nullptr;
  std::vector<std::string> external_ids_;
  std::unordered_map<std::string, uint32_t> ext_to_node_;
  std::vector<uint8_t> deleted_;
  uint64_t reserved_ = 0;
  uint64_t deleted_count_ = 0;

  MmapFile vec_file_;
  const float* vectors_ = nullptr;
  MmapFileRW l0_deg_file_, l0_nbr_file_, up_deg_file_, up_nbr_file_;
  uint16_t* l0_deg_ = nullptr;
  uint32_t* l0_nbr_ = nullptr;
  uint16_t* up_deg_ = nullptr;
  uint32_t* up_nbr_ = nullptr;
  uint64_t upper_total_ = 0;
  std::vector<uint32_t> upper_base_;

  Params params_;
  uint64_t n_ = 0;
  uint64_t dim_ = 0;
  uint64_t max_m0_ = 0;
  double level_mult_ = 0.0;
  DistanceFn dist_ = nullptr;

  BuildScratch scratch_;
  std::vector<int32_t> levels_;
  int32_t max_level_ = -1;
  uint32_t entry_point_ = kNoEntryPoint;
  std::mt19937_64 rng_;  // default-seeded (5489); fit reseeds it with rng_seed

  // Loaded form: views into map_.
  const uint8_t* l0_block_ = nullptr;
  uint64_t l0_stride_ = 0;
  uint64_t l0_nbr_off_ = 0;
  uint64_t l0_vec_off_ = 0;
  uint64_t l0_bytes_ = 0;
  uint32_t dim32_ = 0;
  uint32_t max_m0_32_ = 0;
  bool has_l0_block_ = false;
  MmapFile map_;
  const uint16_t* map_levels_ = nullptr;
  const uint32_t* map_upper_base_ = nullptr;
  const uint16_t* map_up_deg_ = nullptr;
  const uint32_t* map_up_nbr_ = nullptr;
  uint64_t map_upper_total_ = 0;
};

// Marks the nodes of `ids` deleted in the index file at `path` (the file `index` was loaded from,
// or saved to) in place and durably, under an exclusive flock on that file. Ids the index does
// not hold are appended to *not_found when given. Returns the number of flags changed 0 -> 1.
uint64_t persist(Index& index, const std::string& path, const std::vector<std::string>& ids,
                 std::vector<std::string>* not_found);

}  // namespace ghnsw
