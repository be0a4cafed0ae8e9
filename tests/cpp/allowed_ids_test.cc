// AllowedIds::changed: the set a few ids away from one a search already used, which takes over
// that set's nodes of each segment. A search limited to it must return exactly the rows of its
// ids, in the segments the first set met and in ones written after, however many changes were
// chained; the first set must not change.
#include <set>
#include <string>
#include <vector>

#include "engine/allowed_ids.h"
#include "engine/vector_engine.h"
#include "tests/cpp/test_util.h"

namespace ghnsw_mgr {
namespace {

constexpr uint64_t kDim = 8;
constexpr uint64_t kMainRows = 400;
const ghnsw::Params kParams{.M = 8, .ef_construction = 32, .ef_search = 64, .rng_seed = 5};

std::string id_of(uint64_t i) {
  std::string id = "r";
  id += std::to_string(i);
  return id;
}

class Rows {
 public:
  Rows() : engine_(dir_.file("col"), kDim, 0.5f, kParams) { write("build", 0, kMainRows); }

  // Rows first .. first + count - 1, into a new segment file (the main for "build").
  void write(const char* mode, uint64_t first, uint64_t count) {
    const qvtest::Dataset data = qvtest::clustered_dataset(count, kDim, /*seed=*/first + 1);
    std::vector<std::string> ids;
    for (uint64_t i = first; i < first + count; ++i) ids.push_back(id_of(i));
    engine_.init(mode);
    engine_.ingest_rows(ids, data.vectors.data());
    engine_.finalize(kParams, false);
  }

  // The ids a search limited to `allowed` returns, with k and the beam past every row.
  std::set<std::string> found(const AllowedIds& allowed) {
    const std::vector<float> query(kDim, 0.f);
    const BatchNeighbors r = engine_.search_rows_among(query.data(), 1, kAll, kAll, 1, allowed);
    return {r.ids.begin(), r.ids.begin() + r.found[0]};
  }

 private:
  static constexpr int32_t kAll = 1000;
  qvtest::TempDir dir_;
  VectorEngine engine_;
};

std::vector<std::string> ids_of(const std::set<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

TEST(AllowedIdsTest, AChangedSetAdmitsItsIdsInSegmentsMetBeforeAndAfter) {
  Rows rows;
  std::set<std::string> members;
  for (uint64_t i = 0; i < kMainRows; i += 3) members.insert(id_of(i));
  auto first = std::make_shared<AllowedIds>(ids_of(members));
  ASSERT_EQ(rows.found(*first), members);
  rows.write("insert", kMainRows, 5);  // a delta, met by the set only after it changed

  // In: a main row, a delta row, an id of no row; out: two main rows. Already in, or out: nothing.
  const std::vector<std::string> added = {id_of(1), id_of(kMainRows + 2), "no-such-row"};
  const std::vector<std::string> removed = {id_of(0), id_of(3), id_of(2)};
  std::shared_ptr<AllowedIds> changed = first->changed(added, removed);
  ASSERT_NE(changed, nullptr);
  const std::set<std::string> original = members;
  members.insert({id_of(1), id_of(kMainRows + 2)});
  members.erase(id_of(0));
  members.erase(id_of(3));
  EXPECT_EQ(rows.found(*changed), members);
  EXPECT_EQ(rows.found(*first), original);
  EXPECT_EQ(changed->changed({id_of(1)}, {id_of(0)}), nullptr) << "the same set";

  // Past the changes a set keeps beside the ids it shares: it makes a list of its own.
  for (uint64_t round = 0; round < 3; ++round) {
    std::vector<std::string> in;
    std::vector<std::string> out;
    for (uint64_t i = 0; i < kMainRows; ++i) {
      const std::string id = id_of(i);
      if ((i + round) % 2 == 0) {
        if (!members.contains(id)) in.push_back(id);
      } else if (members.contains(id)) {
        out.push_back(id);
      }
    }
    changed = changed->changed(in, out);
    ASSERT_NE(changed, nullptr);
    for (const std::string& id : in) members.insert(id);
    for (const std::string& id : out) members.erase(id);
    rows.write("insert", kMainRows + 5 + round, 1);  // the new delta holds every row so far
    EXPECT_EQ(rows.found(*changed), members) << "round " << round;
  }
}

}  // namespace
}  // namespace ghnsw_mgr
