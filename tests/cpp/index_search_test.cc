// Index::search: recall against exact neighbours, the result contract, deleted nodes walked
// through but never held, and thread-local scratch shared across indexes and threads.
#include <algorithm>
#include <cmath>
#include <thread>

#include "tests/cpp/test_util.h"

namespace {

using qvtest::Dataset;
using qvtest::TempDir;
using Result = ghnsw::SearchResult;

// An index file built from `data` and a copy with the given nodes flagged deleted.
class SearchFixture {
 public:
  SearchFixture(Dataset data, const ghnsw::Params& params) : data_(std::move(data)) {
    qvtest::build_index_file(dir_, data_, params, path());
  }
  std::string path() const { return dir_.file("idx"); }
  std::string path_with_deleted(const std::vector<uint32_t>& nodes) {
    return qvtest::copy_with_deleted(path(), dir_.file("deleted" + std::to_string(++copies_)),
                                     nodes);
  }
  const Dataset& data() const { return data_; }
  const float* row(uint64_t i) const { return &data_.vectors[i * data_.dim]; }

 private:
  TempDir dir_;
  Dataset data_;
  int copies_ = 0;
};

// The search written plainly from its definition, one distance at a time, over the saved file's
// bytes: a reference for the visits, decisions and heap storage order that the optimised search
// must reproduce exactly (equal distances included, since the standard heap algorithms with a
// comparator on distance alone decide where tied pairs end up).
Result reference_search(const qvtest::FileView& f, const float* query, int32_t k, uint32_t ef) {
  using Pair = std::pair<float, uint32_t>;
  const auto farther = [](const Pair& a, const Pair& b) { return a.first > b.first; };
  const auto nearer = [](const Pair& a, const Pair& b) { return a.first < b.first; };
  const uint64_t n = f.h.n;
  const auto vec = [&](uint32_t v) {
    return reinterpret_cast<const float*>(f.bytes.data() + f.record(v) + f.h.l0_vec_off);
  };
  const auto dist = [&](uint32_t v) { return ghnsw::l2_sqr(query, vec(v), f.h.dim); };
  const auto alive = [&](uint32_t v) { return f.at<uint8_t>(f.h.deleted_off + v) == 0; };
  const uint32_t beam = std::max({ef, k > 0 ? static_cast<uint32_t>(k) : 0u, 1u});

  uint32_t cur = static_cast<uint32_t>(f.h.entry_point);
  float d_cur = dist(cur);
  for (int level = f.h.max_level; level >= 0; --level) {
    bool changed = true;
    while (changed) {
      changed = false;
      if (level > 0 && f.level(cur) < level) break;
      for (const uint32_t v : f.list(cur, level)) {
        const float d = dist(v);
        if (d < d_cur) {
          cur = v;
          d_cur = d;
          changed = true;
        }
      }
    }
  }

  std::vector<Pair> candidates{{d_cur, cur}}, results;
  if (alive(cur)) results.emplace_back(d_cur, cur);
  std::vector<bool> visited(n, false);
  visited[cur] = true;
  float worst = d_cur;
  while (!candidates.empty()) {
    if (results.size() >= beam && candidates.front().first > worst) break;
    std::pop_heap(candidates.begin(), candidates.end(), farther);
    const uint32_t c = candidates.back().second;
    candidates.pop_back();
    for (const uint32_t v : f.list(c, 0)) {
      if (visited[v]) continue;
      visited[v] = true;
      const float d = dist(v);
      if (results.size() < beam || worst > d) {
        candidates.emplace_back(d, v);
        std::push_heap(candidates.begin(), candidates.end(), farther);
        if (alive(v)) {
          results.emplace_back(d, v);
          std::push_heap(results.begin(), results.end(), nearer);
          if (results.size() > beam) {
            std::pop_heap(results.begin(), results.end(), nearer);
            results.pop_back();
          }
          worst = results.front().first;
        }
      }
    }
  }
  return results;
}

// Thousands of searches over graphs with deleted nodes, for several k and beam widths, with
// queries both on stored rows (exact ties at distance 0 and between duplicates) and between them.
TEST(SearchTest, MatchesThePlainSearchExactlyIncludingHeapOrder) {
  struct Graph {
    uint64_t n, dim;
    int32_t M;
    uint32_t delete_every;  // 0: nothing deleted
  };
  const Graph graphs[] = {{3000, 16, 16, 0}, {3000, 16, 16, 3}, {2500, 37, 6, 2}, {1200, 8, 4, 5}};
  size_t searches = 0;
  for (const Graph& g : graphs) {
    ghnsw::Params params;
    params.M = g.M;
    Dataset data = qvtest::clustered_dataset(g.n, g.dim, g.n + g.dim);
    // Duplicate rows make equal distances, so heap order among ties is exercised too.
    for (uint64_t i = 0; i < g.n; i += 10) {
      std::copy_n(&data.vectors[(i / 20) * g.dim], g.dim, &data.vectors[i * g.dim]);
    }
    SearchFixture fx(data, params);
    std::vector<uint32_t> deleted;
    for (uint32_t v = 0; g.delete_every != 0 && v < g.n; v += g.delete_every) deleted.push_back(v);
    const std::string path = deleted.empty() ? fx.path() : fx.path_with_deleted(deleted);
    const ghnsw::Index index(path, 0);
    const qvtest::FileView file(path);
    std::vector<float> between(g.dim);
    for (uint64_t q = 0; q + 1 < g.n; q += 23) {
      for (uint64_t j = 0; j < g.dim; ++j) between[j] = 0.5f * (fx.row(q)[j] + fx.row(q + 1)[j]);
      for (const float* query : {fx.row(q), static_cast<const float*>(between.data())}) {
        for (const auto& [k, ef] : {std::pair<int32_t, uint32_t>{0, 10}, {1, 1}, {1, 40}, {10, 10},
                                    {10, 64}, {10, 200}, {-2, 3}}) {
          ASSERT_EQ(index.search(query, k, ef), reference_search(file, query, k, ef))
              << "n " << g.n << " q " << q << " k " << k << " ef " << ef;
          ++searches;
        }
      }
    }
  }
  EXPECT_GT(searches, 1000u);
}

// Visit marks are epochs that wrap around after some tens of thousands of searches on a thread;
// a search after a wrap must still see every node unvisited. The nodes around query `a` are
// visited by the first search only; every later search until the wrap stays around the farthest
// row `b`, so marks left by the first search would still be there when its epoch comes round again.
TEST(SearchTest, MarksStayCorrectWhenTheirEpochWrapsAround) {
  SearchFixture fx(qvtest::clustered_dataset(2000, 8), ghnsw::Params{});
  const ghnsw::Index index(fx.path(), 0);
  const qvtest::FileView file(fx.path());
  const float* a = fx.row(0);
  uint64_t far = 0;
  for (uint64_t i = 1; i < 2000; ++i) {
    if (ghnsw::l2_sqr(a, fx.row(i), 8) > ghnsw::l2_sqr(a, fx.row(far), 8)) far = i;
  }
  const float* b = fx.row(far);
  const Result expected_a = reference_search(file, a, 5, 20);
  const Result expected_b = reference_search(file, b, 5, 20);
  std::thread([&] {
    for (uint32_t i = 0; i < 140000; ++i) {
      if (i % 65535 == 0) {
        ASSERT_EQ(index.search(a, 5, 20), expected_a) << "search " << i;
      } else {
        ASSERT_EQ(index.search(b, 5, 20), expected_b) << "search " << i;
      }
    }
  }).join();
}

TEST(SearchRecallTest, ClusteredDataReachesRecallAtTenOf95PercentAtEf64) {
  constexpr uint64_t kBase = 10000, kQueries = 200, kDim = 64;
  const std::vector<float> all =
      ann_data::clustered_vectors(kBase + kQueries, kDim, /*clusters=*/10, /*seed=*/2024);
  Dataset data{kDim, std::vector<float>(all.begin(), all.begin() + kBase * kDim),
               qvtest::make_ids(kBase)};
  SearchFixture fx(data, ghnsw::Params{});
  const ghnsw::Index index(fx.path(), 0);
  double total = 0;
  for (uint64_t q = 0; q < kQueries; ++q) {
    const float* query = &all[(kBase + q) * kDim];
    const auto truth = ann_data::exact_knn(data.vectors, kDim, query, 10);
    total += ann_data::recall(ann_data::top_k(index.search(query, 10, 64), 10), truth);
  }
  const double recall = total / kQueries;
  std::printf("recall@10 at ef 64 over %llu queries: %.4f\n",
              static_cast<unsigned long long>(kQueries), recall);
  EXPECT_GE(recall, 0.95);
}

TEST(SearchTest, ResultHoldsExactDistancesWithinTheBeamBounds) {
  SearchFixture fx(qvtest::clustered_dataset(2000, 16), ghnsw::Params{});
  const ghnsw::Index index(fx.path(), 0);
  struct Case {
    int32_t k;
    uint32_t ef;
    size_t expected_size;  // every case has enough reachable nodes to fill the beam
  };
  // ef below k is raised to k; k <= 0 leaves ef alone; ef 0 still returns the start.
  const Case cases[] = {{10, 64, 64}, {30, 5, 30}, {0, 12, 12}, {-3, 7, 7}, {1, 0, 1}, {0, 0, 1}};
  for (const Case& c : cases) {
    for (uint64_t q = 0; q < 2000; q += 97) {
      const Result r = index.search(fx.row(q), c.k, c.ef);
      ASSERT_EQ(r.size(), c.expected_size) << "k " << c.k << " ef " << c.ef;
      for (const auto& [d, id] : r) {
        ASSERT_LT(id, 2000u);
        ASSERT_EQ(d, ghnsw::l2_sqr(fx.row(q), fx.row(id), 16));  // bit-exact
      }
      // The storage is a max-heap on distance: a farthest pair comes first.
      ASSERT_EQ(r.front().first, std::max_element(r.begin(), r.end())->first);
      if (c.ef >= 1 && c.k >= 1) {
        ASSERT_EQ(ann_data::top_k(r, 1)[0], q);  // itself
      }
    }
  }
}

TEST(SearchTest, OneNodeIndexReturnsThatNode) {
  ghnsw::Params params;
  params.M = 2;
  params.rng_seed = 3;
  SearchFixture fx(qvtest::clustered_dataset(1, 5), params);
  const ghnsw::Index index(fx.path(), 0);
  const float query[5] = {1, 2, 3, 4, 5};
  const Result r = index.search(query, 10, 64);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].second, 0u);
  EXPECT_EQ(r[0].first, ghnsw::l2_sqr(fx.row(0), query, 5));
}

TEST(SearchTest, DeletedNodesAreWalkedThroughButNeverHeld) {
  SearchFixture fx(qvtest::clustered_dataset(3000, 8), ghnsw::Params{});
  std::vector<uint32_t> even;
  for (uint32_t v = 0; v < 3000; v += 2) even.push_back(v);
  const ghnsw::Index index(fx.path_with_deleted(even), 0);
  for (uint64_t q = 0; q < 3000; q += 131) {
    // The beam fills with alive nodes only, whatever k (k = 0 leaves ef alone), also around a
    // deleted query node, which never finds itself.
    for (const auto& [k, ef] : {std::pair<int32_t, uint32_t>{10, 64}, {0, 10}, {1, 1}}) {
      const Result r = index.search(fx.row(q), k, ef);
      EXPECT_EQ(r.size(), std::max<uint32_t>(ef, k)) << q;
      EXPECT_TRUE(std::none_of(r.begin(), r.end(),
                               [&](const auto& p) { return index.is_deleted(p.second); }))
          << q;
    }
  }
}

TEST(SearchTest, FewerAliveThanTheBeamFindsEveryAliveNode) {
  SearchFixture fx(qvtest::clustered_dataset(500, 4), ghnsw::Params{});
  const std::vector<uint32_t> alive_nodes{3, 77, 150, 299, 420};
  std::vector<uint32_t> deleted;
  for (uint32_t v = 0; v < 500; ++v) {
    if (std::find(alive_nodes.begin(), alive_nodes.end(), v) == alive_nodes.end()) {
      deleted.push_back(v);
    }
  }
  const ghnsw::Index index(fx.path_with_deleted(deleted), 0);
  for (uint64_t q = 0; q < 500; q += 61) {
    // The beam is never full, so the walk goes through every node it can reach.
    std::vector<uint32_t> found;
    for (const auto& [d, v] : index.search(fx.row(q), 10, 20)) found.push_back(v);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, alive_nodes) << q;
  }
}

TEST(SearchTest, AllDeletedGivesNothing) {
  SearchFixture fx(qvtest::clustered_dataset(500, 4), ghnsw::Params{});
  std::vector<uint32_t> every(500);
  for (uint32_t v = 0; v < 500; ++v) every[v] = v;
  const ghnsw::Index index(fx.path_with_deleted(every), 0);
  for (uint64_t q = 0; q < 500; q += 50) {
    EXPECT_TRUE(index.search(fx.row(q), 5, 20).empty());
    EXPECT_TRUE(index.search(fx.row(q), 0, 20).empty());
  }
}

TEST(SearchTest, DeletedEntryPointStillStartsTheSearch) {
  SearchFixture fx(qvtest::clustered_dataset(500, 4), ghnsw::Params{});
  const uint32_t entry = ghnsw::Index(fx.path(), 0).entry_point();
  const ghnsw::Index index(fx.path_with_deleted({entry}), 0);
  ASSERT_TRUE(index.is_deleted(entry));
  // Searching for the entry point's own vector with ef 1: the descent stops at the deleted
  // entry point (nothing beats distance 0), and the walk goes on from it to an alive node.
  const Result r = index.search(fx.row(entry), 1, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].second, entry);
  EXPECT_EQ(r[0].first, ghnsw::l2_sqr(fx.row(entry), fx.row(r[0].second), 4));
}

TEST(SearchTest, AlternatingIndexesOnOneThreadMatchFreshThreads) {
  SearchFixture small(qvtest::clustered_dataset(300, 8, 1), ghnsw::Params{});
  SearchFixture large(qvtest::clustered_dataset(900, 8, 2), ghnsw::Params{});
  const ghnsw::Index a(small.path(), 0), b(large.path(), 0);
  auto on_fresh_thread = [](const ghnsw::Index& index, const float* q) {
    Result r;
    std::thread([&] { r = index.search(q, 10, 32); }).join();
    return r;
  };
  for (uint64_t q = 0; q < 300; q += 7) {
    EXPECT_EQ(a.search(small.row(q), 10, 32), on_fresh_thread(a, small.row(q)));
    EXPECT_EQ(b.search(small.row(q), 10, 32), on_fresh_thread(b, small.row(q)));
  }
}

TEST(SearchTest, ConcurrentSearchesMatchSequentialOnes) {
  SearchFixture fx(qvtest::clustered_dataset(4000, 16), ghnsw::Params{});
  const ghnsw::Index index(fx.path(), 0);
  std::vector<Result> expected;
  for (uint64_t q = 0; q < 4000; q += 10) expected.push_back(index.search(fx.row(q), 10, 48));
  std::vector<std::vector<Result>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t q = 0; q < 4000; q += 10) got[t].push_back(index.search(fx.row(q), 10, 48));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_TRUE(g == expected);
}

}  // namespace
