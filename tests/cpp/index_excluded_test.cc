// Index::search with an exclusion mask: excluded nodes are walked through and counted exactly as
// deleted nodes are, so a search that excludes nodes answers as one over a copy that has them
// flagged deleted (the filtered search of the engine relies on this).
#include <vector>

#include "tests/cpp/test_util.h"

namespace {

using qvtest::TempDir;

TEST(ExcludedSearchTest, ExcludingNodesEqualsFlaggingThemDeleted) {
  TempDir dir;
  const qvtest::Dataset data = qvtest::clustered_dataset(2000, 8);
  const std::string path = dir.file("idx");
  qvtest::build_index_file(dir, data, ghnsw::Params{}, path);
  const std::vector<uint32_t> flagged{5, 600, 1999};  // deleted in both indexes
  struct Case {
    const char* name;
    uint32_t keep_every;  // nodes v with v % keep_every != 0 are excluded (1: none)
  };
  for (const Case& c : {Case{"none", 1}, Case{"two thirds", 3}, Case{"all but 1%", 100}}) {
    std::vector<uint8_t> excluded(2000, 0);
    std::vector<uint32_t> deleted = flagged;
    for (uint32_t v = 0; v < 2000; ++v) {
      if (v % c.keep_every != 0) {
        excluded[v] = 1;
        deleted.push_back(v);
      }
    }
    const ghnsw::Index with_mask(qvtest::copy_with_deleted(path, dir.file("a"), flagged), 0);
    const ghnsw::Index with_flags(qvtest::copy_with_deleted(path, dir.file("b"), deleted), 0);
    for (uint64_t q = 0; q < 2000; q += 97) {
      const float* query = &data.vectors[q * data.dim];
      for (const auto& [k, ef] : {std::pair{10, 64}, std::pair{1, 4}, std::pair{50, 10}}) {
        EXPECT_EQ(with_mask.search(query, k, ef, excluded.data()), with_flags.search(query, k, ef))
            << c.name << " q=" << q << " k=" << k;
      }
    }
  }
}

}  // namespace
