// The engine's searches over rows it may not return: deleted rows, rows an interrupted upsert
// hides, rows outside an allow-list. Every path (search, search_rows, search_rows_among) must
// hold min(k, returnable rows) distinct ids, nearest first, with the kernel's distances, however
// narrow the beam and however many rows are gone.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/install_marker.h"
#include "engine/vector_engine.h"
#include "tests/cpp/test_util.h"

namespace ghnsw_mgr {
namespace {

using qvtest::TempDir;

constexpr uint64_t kDim = 8;
constexpr uint64_t kMainRows = 3000;
constexpr uint64_t kDeltaRows = 200;

const ghnsw::Params kParams{.M = 8, .ef_construction = 32, .ef_search = 64, .rng_seed = 5};

struct Case {
  const char* name;
  double deleted;       // the fraction of every row deleted, chosen at random
  double hidden;        // the fraction of the main's rows an interrupted upsert hides
  uint64_t keep_alive;  // > 0: every row but this many deleted (the first ones of the main)
};

// A main of kMainRows and a delta of kDeltaRows rows, with the rows of `c` deleted or hidden.
// `alive` gets the id -> row of every row a search may return.
class Collection {
 public:
  explicit Collection(const Case& c) {
    const qvtest::Dataset data =
        qvtest::clustered_dataset(kMainRows + kDeltaRows, kDim, /*seed=*/11);
    for (uint64_t i = 0; i < data.n(); ++i) {
      rows_[data.ids[i]].assign(&data.vectors[i * kDim], &data.vectors[(i + 1) * kDim]);
    }
    const std::vector<std::string> main_ids(data.ids.begin(), data.ids.begin() + kMainRows);
    const std::vector<std::string> delta_ids(data.ids.begin() + kMainRows, data.ids.end());
    VectorEngine writer(path_, kDim, 0.5f, kParams);
    writer.init("build");
    writer.ingest_rows(main_ids, data.vectors.data());
    writer.finalize(kParams, false);
    writer.init("insert");
    writer.ingest_rows(delta_ids, &data.vectors[kMainRows * kDim]);
    writer.finalize(kParams, false);

    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> coin(0, 1);
    std::vector<std::string> deleted;
    std::vector<std::string> hidden;
    for (uint64_t i = 0; i < data.n(); ++i) {
      const std::string& id = data.ids[i];
      if (c.keep_alive > 0 ? i >= c.keep_alive : coin(rng) < c.deleted) {
        deleted.push_back(id);
      } else if (i < kMainRows && coin(rng) < c.hidden) {
        hidden.push_back(id);
      }
    }
    writer.delete_items(deleted);
    // What an upsert killed between installing its delta and flagging the main's rows leaves:
    // a marker naming the delta in place, whose ids the main's rows no longer answer for.
    if (!hidden.empty()) write_install_marker(path_ + ".upsert.pending", path_ + ".delta", hidden);
    for (const std::string& id : data.ids) alive_[id] = rows_[id];
    for (const std::string& id : deleted) alive_.erase(id);
    for (const std::string& id : hidden) alive_.erase(id);
  }

  VectorEngine reader() const { return VectorEngine(path_, kDim, 0.5f, kParams); }
  const std::map<std::string, std::vector<float>>& alive() const { return alive_; }
  std::vector<std::string> every_id() const {
    std::vector<std::string> ids;
    for (const auto& [id, row] : rows_) ids.push_back(id);
    return ids;
  }

 private:
  TempDir dir_;
  std::string path_ = dir_.file("col");
  std::map<std::string, std::vector<float>> rows_;
  std::map<std::string, std::vector<float>> alive_;
};

// The checks every answer must pass: min(k, alive) distinct alive ids, distances from the kernel
// and non-decreasing. `distances` may be null (search() gives none).
void expect_answer(const Collection& col, const float* query, uint64_t k,
                   const std::vector<std::string>& ids, const float* distances,
                   const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(ids.size(), std::min<uint64_t>(k, col.alive().size()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  float previous = 0;
  for (uint64_t j = 0; j < ids.size(); ++j) {
    const auto it = col.alive().find(ids[j]);
    ASSERT_NE(it, col.alive().end()) << ids[j] << " may not be returned";
    const float d = ghnsw::l2_sqr(query, it->second.data(), kDim);
    if (distances != nullptr) {
      EXPECT_EQ(distances[j], d);
    }
    EXPECT_GE(d, previous);
    previous = d;
  }
}

// The exact k nearest alive ids, ties by id.
std::vector<std::string> exact_nearest(const Collection& col, const float* query, uint64_t k) {
  std::vector<std::pair<float, std::string>> all;
  for (const auto& [id, row] : col.alive()) {
    all.emplace_back(ghnsw::l2_sqr(query, row.data(), kDim), id);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> ids;
  for (uint64_t j = 0; j < std::min<uint64_t>(k, all.size()); ++j) ids.push_back(all[j].second);
  return ids;
}

TEST(EngineSearchTest, EveryPathHoldsMinKAliveRowsWhateverIsDeletedOrHidden) {
  const Case cases[] = {
      {"half deleted", 0.5, 0, 0},
      {"90% deleted", 0.9, 0, 0},
      {"a quarter deleted, half the main hidden by an upsert", 0.25, 0.5, 0},
      {"all but 7 deleted", 0, 0, 7},
  };
  const qvtest::Dataset probe = qvtest::clustered_dataset(60, kDim, /*seed=*/12);
  const uint64_t queries = probe.n();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Collection col(c);
    VectorEngine engine = col.reader();
    const VectorEngine::Counts counts = engine.counts();
    ASSERT_EQ(counts.main.alive + counts.delta.alive, col.alive().size());
    const AllowedIds every(col.every_id());
    for (const auto& [k, ef] : {std::pair{1, 1}, {10, 10}, {10, 64}, {1, 64}, {10, 1}}) {
      const std::string at = "k " + std::to_string(k) + " ef " + std::to_string(ef);
      const BatchNeighbors batch = engine.search_rows(probe.vectors.data(), queries, k, ef, 2);
      const BatchNeighbors among =
          engine.search_rows_among(probe.vectors.data(), queries, k, ef, 2, every);
      for (uint64_t q = 0; q < queries; ++q) {
        const float* query = &probe.vectors[q * kDim];
        const std::vector<std::string> one = engine.search(query, k, ef);
        expect_answer(col, query, k, one, nullptr, at + " search");
        const auto slice = [&](const BatchNeighbors& r) {
          return std::vector<std::string>(r.ids.begin() + q * r.k,
                                          r.ids.begin() + q * r.k + r.found[q]);
        };
        EXPECT_EQ(slice(batch), one) << at;
        expect_answer(col, query, k, slice(among), &among.distances[q * among.k],
                      at + " search_rows_among");
        if (static_cast<uint64_t>(std::max(k, ef)) >= col.alive().size()) {
          EXPECT_EQ(one, exact_nearest(col, query, k)) << at << ": the beam covers every row";
        }
      }
    }
  }
}

}  // namespace
}  // namespace ghnsw_mgr
