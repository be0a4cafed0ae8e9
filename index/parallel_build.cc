// The batched build: GraphBuilder::build with more than one job. Its file depends only on the
// vectors, ids, Params and the batch schedule below, never on the number of threads.
//
// Rows are inserted in batches of consecutive rows. First, for each row of a batch in parallel,
// the steps of insert() that only read run against the graph as it stood at the batch start: the
// greedy descent, one layer search per level, and the selection of neighbours, whose candidates
// on each level are the layer search's results merged with the batch's earlier rows that reach
// that level (with their exact distances), the ef_construction nearest kept. Then the links are
// made as insert() would make them, row after row: each update (a link into the row's own list,
// or the back link into a chosen neighbour's list) changes one list only, so the updates are
// split by the list they change, each list receives its updates in row order, and different lists
// are handled by different threads. Entry point and top level follow the rows in order after each
// batch. A batch of one row gives exactly what insert() gives.
#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "index/graph_builder.h"

namespace ghnsw {
namespace {

using DistId = std::pair<float, uint32_t>;

// The batch schedule: a batch holds 1/kGrowth of the rows already linked (at least one row, so
// the first rows go one at a time), up to kMaxBatch rows. Rows of one batch do not see each
// other's links while they search, and each row is compared with every earlier row of its batch,
// so a batch stays small next to the graph and in itself; larger batches give the threads more
// work between two synchronisations.
constexpr uint64_t kGrowth = 16;
constexpr uint64_t kMaxBatch = 256;

uint64_t batch_size(uint64_t linked) {
  return std::clamp<uint64_t>(linked / kGrowth, 1, kMaxBatch);
}

// Parts per thread of a batch's link step.
constexpr uint64_t kPartsPerJob = 4;
// A part takes the lists of whole blocks of consecutive targets, so that the 16-bit degrees that
// two threads write never share a cache line (32 of them fill one).
constexpr uint64_t kTargetsPerBlock = 32;

void throw_if_cancelled(const BuildControl* control) {
  if (control != nullptr && control->cancelled()) throw std::runtime_error("build cancelled");
}

// Runs body(worker, item) for each item < count on up to `jobs` threads, the caller being worker
// 0; items are handed out one at a time. Which thread runs an item never matters, since an item
// writes only to its own place. Stops handing out items once the build is cancelled or an item
// throws; then, with every thread joined, the first error is rethrown or the cancellation thrown.
template <typename Body>
void parallel_for(int jobs, uint64_t count, const BuildControl* control, const Body& body) {
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  const auto work = [&](int worker) {
    try {
      for (uint64_t item = next++; item < count && !failed.load(std::memory_order_relaxed);
           item = next++) {
        if (control != nullptr && control->cancelled()) break;
        body(worker, item);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  {
    std::vector<std::jthread> threads;
    const auto spawn = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(jobs), count));
    for (int t = 1; t < spawn; ++t) threads.emplace_back(work, t);
    work(0);
  }  // jthreads join here, also when creating one failed
  if (error) std::rethrow_exception(error);
  throw_if_cancelled(control);
}

}  // namespace

class BatchedBuild {
 public:
  BatchedBuild(GraphBuilder& builder, int jobs, BuildControl* control)
      : ix_(builder), jobs_(jobs), control_(control), scratch_(static_cast<size_t>(jobs)) {}

  void run() {
    for (uint64_t begin = 0; begin < ix_.n_;) {
      throw_if_cancelled(control_);
      const uint64_t end = std::min<uint64_t>(ix_.n_, begin + batch_size(begin));
      run_batch(begin, end);
      if (control_ != nullptr) control_->done.fetch_add(end - begin, std::memory_order_relaxed);
      begin = end;
    }
  }

 private:
  // One link to make: `id` into the list of `target` on `level`.
  struct Update {
    uint32_t target;
    int32_t level;
    uint32_t id;
  };

  void run_batch(uint64_t begin, uint64_t end) {
    begin_ = static_cast<uint32_t>(begin);
    const uint64_t count = end - begin;
    batch_ids_.resize(count);
    for (uint64_t i = 0; i < count; ++i) batch_ids_[i] = static_cast<uint32_t>(begin + i);
    if (chosen_.size() < count) chosen_.resize(count);
    parallel_for(jobs_, count, control_, [this](int worker, uint64_t i) {
      choose_neighbors(batch_ids_[i], scratch_[static_cast<size_t>(worker)], chosen_[i]);
    });

    // The updates in the order insert() would make them, row after row.
    updates_.clear();
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t q = batch_ids_[i];
      for (int lc = static_cast<int>(chosen_[i].size()) - 1; lc >= 0; --lc) {
        for (const uint32_t s : chosen_[i][static_cast<size_t>(lc)]) {
          if (s == q) continue;
          updates_.push_back({q, lc, s});
          updates_.push_back({s, lc, q});
        }
      }
    }
    // The lists are split into parts by target (a few parts per thread, so that the threads
    // finish together); a part applies the updates of its targets in order, and no two parts
    // touch the same list.
    const auto parts = static_cast<uint64_t>(jobs_) * kPartsPerJob;
    parallel_for(jobs_, parts, control_, [this, parts](int, uint64_t part) {
      for (const Update& u : updates_) {
        if (u.target / kTargetsPerBlock % parts == part) ix_.add_link(u.target, u.level, u.id);
      }
    });

    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t q = batch_ids_[i];
      if (ix_.levels_[q] > ix_.max_level_) {  // on a tie the older entry point stays
        ix_.max_level_ = ix_.levels_[q];
        ix_.entry_point_ = q;
      }
    }
  }

  // Row q's selected neighbours on each of its levels (out[lc]), from the graph as it stood at
  // the batch start and the batch's rows before q. Reads only; the links come later.
  void choose_neighbors(uint32_t q, GraphBuilder::Scratch& s,
                        std::vector<std::vector<uint32_t>>& out) const {
    const int32_t level = ix_.levels_[q];
    out.resize(static_cast<size_t>(level) + 1);
    const bool graph_empty = ix_.entry_point_ == kNoEntryPoint;
    uint32_t cur = 0;
    if (!graph_empty) cur = ix_.descend(q, ix_.entry_point_, ix_.max_level_, level, s);

    // Distances to the batch's earlier rows, computed once for all levels.
    const uint64_t earlier = q - begin_;
    std::vector<float> batch_dists(earlier);
    ix_.dists(q, batch_ids_.data(), earlier, batch_dists.data());

    std::vector<DistId> found;
    std::vector<uint32_t> candidates;
    const int64_t ef = ix_.params_.ef_construction;
    for (int lc = level; lc >= 0; --lc) {
      found.clear();
      if (!graph_empty && lc <= ix_.max_level_) {
        found = ix_.search_layer(q, cur, lc, s);
        GraphBuilder::sort_nearest_first(found);
        cur = found.front().second;  // the next level's search starts in the batch-start graph
      }
      // A batch row farther than the farthest of a full result set cannot be among the ef
      // nearest; leaving it out spares sorting it.
      const size_t searched = found.size();
      const bool full = ef >= 1 && searched >= static_cast<uint64_t>(ef);
      const float bound = full ? GraphBuilder::distance_key(found.back().first) : INFINITY;
      for (uint64_t j = 0; j < earlier; ++j) {
        if (ix_.levels_[begin_ + j] >= lc && GraphBuilder::distance_key(batch_dists[j]) <= bound) {
          found.emplace_back(batch_dists[j], begin_ + j);
        }
      }
      if (found.size() > searched) {
        GraphBuilder::sort_nearest_first(found);
        if (ef >= 1 && found.size() > static_cast<uint64_t>(ef)) found.resize(ef);
      }
      candidates.resize(found.size());
      for (size_t i = 0; i < found.size(); ++i) candidates[i] = found[i].second;
      const uint64_t cap = lc > 0 ? ix_.upper_cap() : ix_.max_m0_;
      out[static_cast<size_t>(lc)] = ix_.select_neighbors(q, candidates, cap);
    }
  }

  GraphBuilder& ix_;
  const int jobs_;
  BuildControl* const control_;
  std::vector<GraphBuilder::Scratch> scratch_;  // one per worker
  uint32_t begin_ = 0;                          // first row of the current batch
  std::vector<uint32_t> batch_ids_;             // its rows
  std::vector<std::vector<std::vector<uint32_t>>> chosen_;  // per row of the batch, per level
  std::vector<Update> updates_;
};

void GraphBuilder::build_batched(int n_jobs, BuildControl* control) {
  BatchedBuild(*this, n_jobs, control).run();
}

}  // namespace ghnsw
