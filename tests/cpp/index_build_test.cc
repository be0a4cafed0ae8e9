// The fit constructor's checks and spill files, the drawn levels, determinism, and the graph
// invariants of complete builds (read back from the saved file).
#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "tests/cpp/test_util.h"

namespace {

using qvtest::Dataset;
using qvtest::error_of;
using qvtest::FileView;
using qvtest::TempDir;

// One call of the fit constructor and the error it must give. A row may break several rules at
// once; the message then shows which check comes first.
struct FitCase {
  const char* name;
  uint64_t n;  // number of ids
  uint64_t dim;
  int64_t file_bytes;  // size of the vectors file; -1: no file
  int32_t M;
  const char* duplicate_at_5;  // when set: ids 0 and 5 both get this id
  // "<path>" stands for the vectors file's path, filled in by at_path; "<no exception>" means the
  // constructor must succeed.
  const char* message;
};

TEST(FitTest, ChecksInputsInOrder) {
  // 8 rows of 4 floats need 8 * 4 * 4 = 128 bytes, so 127 fail while 128 and 131 pass. With dim
  // 2^62 the product 4 * 8 * 2^62 is 2^67, which wraps to 0 in 64 bits and would let a file of any
  // size through. With M 32768 level 0 would hold 2 * M = 65536 links, one more than a 16-bit
  // degree can count.
  const FitCase cases[] = {
      {"no ids", 0, 4, 64, 16, nullptr, "fit: empty dataset"},
      {"dim 0 before anything else", 8, 0, -1, 16, "x", "fit: empty dataset"},
      {"duplicate before the vectors file is opened", 8, 4, -1, 16, "x",
       "duplicate external id: x"},
      {"missing vectors file", 8, 4, -1, 16, nullptr, "mmap: failed to open index file: <path>: No such file or directory"},
      {"empty vectors file", 8, 4, 0, 16, nullptr, "mmap: index file is empty: <path>"},
      {"one byte short", 8, 4, 8 * 4 * 4 - 1, 16, nullptr, "vectors mmap: file too small"},
      {"dim overflowing 4*n*dim", 8, uint64_t{1} << 62, 128, 16, nullptr,
       "vectors mmap: file too small"},
      {"M 0", 8, 4, 8 * 4 * 4, 0, nullptr, "fit: M out of range"},
      {"M above 16-bit degrees", 8, 4, 8 * 4 * 4, 32768, nullptr, "fit: M out of range"},
      {"exact size is enough", 8, 4, 8 * 4 * 4, 16, nullptr, "<no exception>"},
      {"longer file, tail ignored", 8, 4, 8 * 4 * 4 + 3, 16, nullptr, "<no exception>"},
  };
  for (const FitCase& c : cases) {
    TempDir dir;
    std::vector<std::string> ids = qvtest::make_ids(c.n);
    if (c.duplicate_at_5 != nullptr) ids[0] = ids[5] = c.duplicate_at_5;
    const std::string vectors = dir.file("v");
    if (c.file_bytes >= 0) {
      qvtest::write_file(vectors, std::vector<uint8_t>(static_cast<size_t>(c.file_bytes), 0));
    }
    ghnsw::Params params;
    params.M = c.M;
    EXPECT_EQ(error_of([&] { ghnsw::GraphBuilder b(vectors, ids, c.dim, params, dir.file("s")); }),
              qvtest::at_path(c.message, vectors))
        << c.name;
    // The level 0 degree file must be absent after a refusal, whichever check refused the input.
    if (std::string(c.message) != "<no exception>") {
      EXPECT_FALSE(qvtest::exists(dir.file("s.l0deg"))) << c.name;
    }
  }
}

TEST(FitTest, CreatesSpillFilesOfTheArraySizes) {
  TempDir dir;
  const Dataset data = qvtest::clustered_dataset(300, 5);
  qvtest::write_vectors(dir.file("v"), data.vectors);
  struct Case {
    int32_t M;
    bool upper_files;
  };
  // M = 1 puts every node on level 0, so no upper files are made; M = 2 is the smallest M with
  // upper levels.
  for (const Case c : {Case{1, false}, Case{2, true}}) {
    ghnsw::Params params;
    params.M = c.M;
    const std::string spill = dir.file("spill" + std::to_string(c.M));
    const ghnsw::GraphBuilder builder(dir.file("v"), data.ids, data.dim, params, spill);
    // A degree takes 2 bytes and a neighbour id 4, with 2 * M neighbour slots per node on level 0.
    // For 300 rows and M = 2 that is 600 bytes of degrees and 300 * 4 * 4 = 4800 bytes of
    // neighbours.
    EXPECT_EQ(qvtest::read_file(spill + ".l0deg").size(), 2 * data.n());
    EXPECT_EQ(qvtest::read_file(spill + ".l0nbr").size(), 4 * data.n() * 2 * c.M);
    EXPECT_EQ(qvtest::exists(spill + ".updeg"), c.upper_files) << c.M;
    EXPECT_EQ(qvtest::exists(spill + ".upnbr"), c.upper_files) << c.M;
    // Levels are drawn and files sized by the constructor, but no node is linked yet, so the graph
    // has neither a top level nor an entry point.
    EXPECT_EQ(builder.max_level(), -1);
    EXPECT_EQ(builder.entry_point(), ghnsw::kNoEntryPoint);
    if (c.upper_files) {
      // With M = 2 about half the nodes reach level 1, so the pool has slots; sizes 2 and 4*M each.
      const uint64_t updeg = qvtest::read_file(spill + ".updeg").size();
      ASSERT_GT(updeg, 0u);
      EXPECT_EQ(qvtest::read_file(spill + ".upnbr").size(), updeg / 2 * 4 * c.M);
    }
  }
}

// The builder owns its spill files: they go with it, after a build and save as after a fit that
// failed half way through creating them (the second file's name is taken by a directory).
TEST(FitTest, SpillFilesGoWithTheBuilder) {
  TempDir dir;
  const Dataset data = qvtest::clustered_dataset(300, 5);
  qvtest::write_vectors(dir.file("v"), data.vectors);
  ghnsw::Params params;
  params.M = 2;  // upper levels, so all four files exist
  const std::string built = dir.file("built");
  {
    ghnsw::GraphBuilder builder(dir.file("v"), data.ids, data.dim, params, built);
    builder.build(1, nullptr);
    builder.save(dir.file("idx"));
    // Proves that the files outlive build and save, so their absence after this scope is the
    // destructor's work.
    ASSERT_TRUE(qvtest::exists(built + ".upnbr"));
  }
  const std::string failed = dir.file("failed");
  std::filesystem::create_directory(failed + ".l0nbr");
  EXPECT_NE(error_of([&] {
              ghnsw::GraphBuilder b(dir.file("v"), data.ids, data.dim, params, failed);
            }),
            "<no exception>");
  // ".l0nbr" is left out of the loop because under the failed name it is the directory the test
  // made itself, which stays.
  for (const char* suffix : {".l0deg", ".updeg", ".upnbr"}) {
    EXPECT_FALSE(qvtest::exists(built + suffix)) << suffix;
    EXPECT_FALSE(qvtest::exists(failed + suffix)) << suffix;
  }
  EXPECT_FALSE(qvtest::exists(built + ".l0nbr"));
}

// Levels as the file must hold them: u from std::uniform_real_distribution<double> over one
// mt19937_64 output per node, level = trunc(-ln(u) / ln(M)).
std::vector<uint16_t> expected_levels(uint64_t n, int32_t M, uint64_t seed) {
  // One generator runs through the rows in order, so a row's level depends on the seed, M and its
  // position, not on how many rows follow.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const double mult = 1.0 / std::log(static_cast<double>(M));
  std::vector<uint16_t> levels;
  for (uint64_t i = 0; i < n; ++i) {
    // With M = 3, u = 0.1 gives 2.303 / 1.099 = 2.10 and so level 2, while u = 0.5 gives 0.63 and
    // level 0.
    const double p = -std::log(uniform(rng)) * mult;
    // ln(1) is 0, so for M = 1 the multiplier is infinite and p is infinite or NaN; a draw of
    // exactly 0 makes p infinite too. All of these become level 0 and never reach the cast, which
    // is undefined for such values.
    levels.push_back(std::isfinite(p) ? static_cast<uint16_t>(p) : 0);
  }
  return levels;
}

TEST(BuildTest, LevelsFollowTheSeededGeneratorAndChangeWithTheSeed) {
  TempDir dir;
  const Dataset data = qvtest::clustered_dataset(500, 4);
  ghnsw::Params params;
  params.M = 3;
  std::vector<uint16_t> levels_by_seed[2];
  for (const uint64_t seed : {uint64_t{124}, uint64_t{125}}) {
    params.rng_seed = seed;
    const std::string path = dir.file("idx" + std::to_string(seed));
    qvtest::build_index_file(dir, data, params, path);
    const FileView file(path);
    std::vector<uint16_t> levels;
    for (uint64_t i = 0; i < data.n(); ++i) levels.push_back(file.level(i));
    EXPECT_EQ(levels, expected_levels(data.n(), params.M, seed)) << seed;
    // Seeds 124 and 125 map to slots 0 and 1.
    levels_by_seed[seed - 124] = levels;
  }
  EXPECT_NE(levels_by_seed[0], levels_by_seed[1]);
}

TEST(BuildTest, SameInputsGiveByteIdenticalFiles) {
  TempDir a, b;
  const Dataset data = qvtest::clustered_dataset(1500, 16);
  ghnsw::Params params;
  params.M = 6;
  params.ef_construction = 40;
  qvtest::build_index_file(a, data, params, a.file("idx"));
  qvtest::build_index_file(b, data, params, b.file("idx"));
  EXPECT_TRUE(qvtest::read_file(a.file("idx")) == qvtest::read_file(b.file("idx")));
}

// Checks every list of a saved index against the graph invariants.
void expect_graph_invariants(const FileView& f) {
  const uint64_t n = f.h.n;
  uint64_t slots = 0;
  int32_t max_level = -1;
  int64_t first_at_max = -1;
  for (uint64_t i = 0; i < n; ++i) {
    // A node takes one upper slot per level above 0. Levels 0, 2, 1 give the bases 0, 0, 2 and an
    // upper_total of 3.
    ASSERT_EQ(f.upper_base(i), slots) << "upper_base is the prefix sum of the levels, node " << i;
    slots += f.level(i);
    // The strict comparison keeps the earliest node of the highest level; a later node of equal
    // level does not take over.
    if (f.level(i) > max_level) {
      max_level = f.level(i);
      first_at_max = static_cast<int64_t>(i);
    }
    for (int l = 0; l <= f.level(i); ++l) {
      const std::vector<uint32_t> ids = f.list(i, l);
      ASSERT_LE(ids.size(), l == 0 ? f.h.max_m0 : static_cast<uint32_t>(f.h.M));
      std::set<uint32_t> seen;
      for (const uint32_t v : ids) {
        // Has to come before the level check below, which uses v as an index into the file.
        ASSERT_LT(v, n) << "node " << i << " level " << l;
        ASSERT_NE(v, i) << "self link, level " << l;
        ASSERT_TRUE(seen.insert(v).second) << "duplicate " << v << " in node " << i;
        // A search going down through level l reads the lists of the nodes it meets there, so a
        // link may lead only to a node that has a list on that level.
        ASSERT_GE(f.level(v), l) << v << " listed above its level by " << i;
      }
    }
  }
  EXPECT_EQ(f.h.upper_total, slots);
  EXPECT_EQ(f.h.max_level, max_level);
  EXPECT_EQ(f.h.entry_point, first_at_max);  // the first node to reach the top level
}

TEST(BuildTest, EveryListKeepsTheGraphInvariants) {
  struct Case {
    uint64_t n, dim;
    int32_t M, ef_construction;
  };
  for (const Case c : {Case{2000, 8, 2, 16}, Case{2000, 12, 5, 64}, Case{1200, 24, 16, 128}}) {
    TempDir dir;
    ghnsw::Params params;
    params.M = c.M;
    params.ef_construction = c.ef_construction;
    qvtest::build_index_file(dir, qvtest::clustered_dataset(c.n, c.dim), params, dir.file("idx"));
    const FileView f(dir.file("idx"));
    // Makes sure that upper lists exist; otherwise the invariants would be checked on level 0
    // alone.
    EXPECT_GT(f.h.max_level, 0);
    SCOPED_TRACE(c.M);
    expect_graph_invariants(f);
    // Level 0 is connected enough that nearly every node has links.
    uint64_t isolated = 0;
    for (uint64_t i = 0; i < c.n; ++i) isolated += f.list(i, 0).empty() ? 1 : 0;
    EXPECT_EQ(isolated, 0u);
  }
}

TEST(BuildTest, MOneKeepsEverythingOnLevelZeroWithTwoLinks) {
  TempDir dir;
  ghnsw::Params params;
  params.M = 1;
  qvtest::build_index_file(dir, qvtest::clustered_dataset(400, 6), params, dir.file("idx"));
  const FileView f(dir.file("idx"));
  EXPECT_EQ(f.h.upper_total, 0u);
  EXPECT_EQ(f.h.max_level, 0);
  // All nodes share level 0, so the first one inserted stays the entry point.
  EXPECT_EQ(f.h.entry_point, 0);
  EXPECT_EQ(f.h.max_m0, 2u);
  // Empty upper blocks take the offset of the next block, still non-zero.
  EXPECT_NE(f.h.up_deg_off, 0u);
  // With no upper slots both upper blocks have size 0, so three offsets coincide.
  EXPECT_EQ(f.h.up_deg_off, f.h.up_nbr_off);
  EXPECT_EQ(f.h.up_nbr_off, f.h.deleted_off);
  expect_graph_invariants(f);
}

TEST(BuildTest, SingleVectorBecomesTheEntryPointWithoutLinks) {
  for (const uint64_t seed : {uint64_t{124}, uint64_t{3}, uint64_t{11}}) {
    TempDir dir;
    ghnsw::Params params;
    params.M = 2;  // large levels are likely: the level is whatever was drawn
    params.rng_seed = seed;
    qvtest::build_index_file(dir, qvtest::clustered_dataset(1, 3), params, dir.file("idx"));
    const FileView f(dir.file("idx"));
    EXPECT_EQ(f.h.entry_point, 0);
    EXPECT_EQ(f.h.max_level, expected_levels(1, 2, seed)[0]);
    // A lone node's upper slots are all there are, so their total equals its level.
    EXPECT_EQ(f.h.upper_total, static_cast<uint64_t>(f.h.max_level));
    for (int l = 0; l <= f.h.max_level; ++l) EXPECT_TRUE(f.list(0, l).empty());
  }
}

TEST(BuildTest, DuplicateVectorsAreLinkedToEachOther) {
  // Equal vectors (distance 0) are selected first and never reject the others.
  TempDir dir;
  Dataset data{4, std::vector<float>(4 * 6, 1.0f), qvtest::make_ids(6)};
  // The outlier is at squared distance 4 * 8 * 8 = 256 from the five equal rows.
  for (int j = 0; j < 4; ++j) data.vectors[5 * 4 + j] = 9.0f;  // one outlier
  ghnsw::Params params;
  params.M = 4;
  qvtest::build_index_file(dir, data, params, dir.file("idx"));
  const FileView f(dir.file("idx"));
  expect_graph_invariants(f);
  // M = 4 allows 8 links on level 0, more than the 5 other rows, so no list is full and each equal
  // row can hold its 4 twins.
  for (uint32_t i = 0; i < 5; ++i) {
    const auto ids = f.list(i, 0);
    for (uint32_t j = 0; j < 5; ++j) {
      if (j == i) continue;
      EXPECT_NE(std::find(ids.begin(), ids.end(), j), ids.end()) << i << "->" << j;
    }
  }
}

}  // namespace

// Mean recall@10 of the index file at `path` over queries drawn near the data, at beam width ef.
double recall_at_10(const std::string& path, const Dataset& data, const Dataset& queries,
                    uint32_t ef) {
  // Compares the index's answers with an exact scan of the same rows. `queries` must not be empty,
  // or the mean is 0 / 0, and must have the dimension of `data`.
  const ghnsw::Index index(path, 0);
  double sum = 0;
  for (uint64_t i = 0; i < queries.n(); ++i) {
    const float* q = &queries.vectors[i * queries.dim];
    sum += ann_data::recall(ann_data::top_k(index.search(q, 10, ef), 10),
                            ann_data::exact_knn(data.vectors, data.dim, q, 10));
  }
  return sum / static_cast<double>(queries.n());
}

TEST(ParallelBuildTest, OneFilePerInputWhateverTheJobCount) {
  struct Case {
    uint64_t n, dim;
    int32_t M, ef_construction;
  };
  // Sizes from one batch of one row to batches of the largest size, M = 1 (level 0 only) and
  // ef_construction 0 (unbounded layer searches).
  for (const Case c : {Case{1, 3, 4, 16}, Case{40, 4, 1, 8}, Case{3000, 12, 4, 24},
                       Case{20000, 6, 3, 10}, Case{600, 5, 6, 0}}) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " M " << c.M);
    TempDir dir;
    const Dataset data = qvtest::clustered_dataset(c.n, c.dim, c.n);
    ghnsw::Params params;
    params.M = c.M;
    params.ef_construction = c.ef_construction;
    std::vector<uint8_t> files[4];
    const int jobs[4] = {1, 2, 3, 8};
    for (int j = 0; j < 4; ++j) {
      // A new control for each build, so that the counts belong to that build alone.
      ghnsw::BuildControl control;
      const std::string path = dir.file("idx" + std::to_string(jobs[j]));
      qvtest::build_index_file(dir, data, params, path, jobs[j], &control);
      EXPECT_EQ(control.total, c.n);
      EXPECT_EQ(control.done, c.n);
      files[j] = qvtest::read_file(path);
      expect_graph_invariants(FileView(path));
    }
    // One job is insert() in order, as the sequential build has always been.
    qvtest::build_index_file(dir, data, params, dir.file("inserted"));
    EXPECT_TRUE(files[0] == qvtest::read_file(dir.file("inserted")));
    // The results of 2, 3 and 8 jobs are compared with each other but not with the one-job file:
    // several jobs link rows in batches, which may give another graph, as the next test shows.
    // What must not matter is how many threads share the work.
    EXPECT_TRUE(files[1] == files[2]);
    EXPECT_TRUE(files[1] == files[3]);
  }
}

TEST(ParallelBuildTest, BatchedGraphFindsWhatTheSequentialOneFinds) {
  TempDir dir;
  Dataset data = qvtest::clustered_dataset(12200, 24, 5);
  // The last 200 rows are the queries.
  const Dataset queries{24, {data.vectors.end() - 200 * 24, data.vectors.end()},
                        qvtest::make_ids(200)};
  // The queries were copied out above, before this cut. They come from the same clusters as the
  // 12000 rows that remain but are not in the index, so no query simply finds itself.
  data.vectors.resize(12000 * 24);
  data.ids.resize(12000);
  ghnsw::Params params;
  params.M = 8;
  params.ef_construction = 64;
  qvtest::build_index_file(dir, data, params, dir.file("one"), 1);
  qvtest::build_index_file(dir, data, params, dir.file("two"), 2);
  // If the files were equal, the recall comparison below would measure one graph against itself.
  EXPECT_FALSE(qvtest::read_file(dir.file("one")) == qvtest::read_file(dir.file("two")));
  for (const uint32_t ef : {10u, 20u, 40u}) {
    // 200 queries with 10 neighbours each make 2000 expected hits, so the margin of 0.01 allows
    // the batched graph about 20 fewer than the sequential one.
    EXPECT_GE(recall_at_10(dir.file("two"), data, queries, ef),
              recall_at_10(dir.file("one"), data, queries, ef) - 0.01)
        << ef;
  }
}

TEST(ParallelBuildTest, CancelledBuildThrowsBeforeLinkingAnother) {
  for (const int jobs : {1, 2}) {
    TempDir dir;
    ghnsw::BuildControl control;
    // Set before the build starts, so the first look at the flag must already stop it, on the
    // one-job path as on the batched one.
    control.cancel = true;
    EXPECT_EQ(error_of([&] {
                qvtest::build_index_file(dir, qvtest::clustered_dataset(500, 4), ghnsw::Params{},
                                         dir.file("idx"), jobs, &control);
              }),
              "build cancelled")
        << jobs;
    // The total is announced before the flag is looked at, while done stays 0 because no row was
    // linked.
    EXPECT_EQ(control.total, 500u);
    EXPECT_EQ(control.done, 0u);
    // The exception leaves before anything is saved, and the builder takes its spill files with it
    // as the stack unwinds.
    EXPECT_FALSE(qvtest::exists(dir.file("idx")));
    EXPECT_FALSE(qvtest::exists(dir.file("spill.l0deg")));
  }
}
