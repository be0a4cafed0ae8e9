// GraphBuilder::resume: a saved graph of the first rows, continued on one job, saves the very
// file a whole build of every row saves; a base the builder cannot continue is refused and leaves
// the builder fresh.
#include "tests/cpp/test_util.h"

namespace {

using qvtest::Dataset;
using qvtest::FileView;
using qvtest::read_file;
using qvtest::TempDir;

constexpr uint64_t kRows = 1500;
constexpr uint64_t kDim = 16;

ghnsw::Params small_params() {
  ghnsw::Params params;
  params.M = 8;
  params.ef_construction = 40;
  params.rng_seed = 5;
  return params;
}

// Copies the prefix of `all`, so `d` must not exceed all.n(). With d = 700 and 16 dimensions that
// is 11200 floats and 700 ids, in the same row order as the whole build.
Dataset first_rows(const Dataset& all, uint64_t d) {
  return {all.dim,
          std::vector<float>(all.vectors.begin(), all.vectors.begin() + d * all.dim),
          std::vector<std::string>(all.ids.begin(), all.ids.begin() + d)};
}

// A builder over every row of `all`, its vectors and spill files in `dir`.
struct WholeBuilder {
  // The comma expression writes the vectors file first and then yields its path, because the
  // builder's constructor opens that file.
  WholeBuilder(const TempDir& dir, const Dataset& all, const ghnsw::Params& params)
      : builder((qvtest::write_vectors(dir.file("all.f32"), all.vectors), dir.file("all.f32")),
                all.ids, all.dim, params, dir.file("spill_all")) {}
  ghnsw::GraphBuilder builder;
};

TEST(GraphResumeTest, ContinuingTheFirstRowsGivesTheWholeBuild) {
  TempDir dir;
  const Dataset all = qvtest::clustered_dataset(kRows, kDim);
  qvtest::build_index_file(dir, all, small_params(), dir.file("whole"));
  const std::vector<uint8_t> whole = read_file(dir.file("whole"));
  // The bases run from the smallest possible, one row, over one that leaves a single row to link,
  // to the complete graph, where the resumed build has 0 rows to add and must still save the same
  // bytes.
  for (const uint64_t d : {uint64_t{1}, uint64_t{2}, uint64_t{700}, kRows - 1, kRows}) {
    SCOPED_TRACE("first rows: " + std::to_string(d));
    qvtest::build_index_file(dir, first_rows(all, d), small_params(), dir.file("base"));
    const ghnsw::Index base(dir.file("base"), 0);
    WholeBuilder grown(dir, all, small_params());
    ASSERT_TRUE(grown.builder.resume(base));
    ghnsw::BuildControl control;
    grown.builder.build(1, &control);
    EXPECT_EQ(control.total.load(), kRows - d);  // only the rows after the base are linked
    EXPECT_EQ(control.done.load(), kRows - d);
    grown.builder.save(dir.file("grown"));
    EXPECT_EQ(read_file(dir.file("grown")), whole);
  }
}

TEST(GraphResumeTest, RefusesWhatItCannotContinueAndStaysFresh) {
  TempDir dir;
  const Dataset all = qvtest::clustered_dataset(kRows, kDim);
  qvtest::build_index_file(dir, all, small_params(), dir.file("whole"));
  const std::vector<uint8_t> whole = read_file(dir.file("whole"));
  int files = 0;
  // Numbers each base file, since the paths are collected first and opened only later in the loop;
  // a shared name would leave every case with the last base written.
  const auto base_file = [&](const Dataset& data, auto change_params) {
    ghnsw::Params params = small_params();
    change_params(params);
    const std::string path = dir.file("base" + std::to_string(files++));
    qvtest::build_index_file(dir, data, params, path);
    return path;
  };
  const auto same = [](ghnsw::Params&) {};
  const Dataset first = first_rows(all, 700);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"other seed: other levels", base_file(first, [](ghnsw::Params& p) { p.rng_seed = 6; })},
      {"other M", base_file(first, [](ghnsw::Params& p) { p.M = 9; })},
      {"more rows than the builder", base_file(qvtest::clustered_dataset(kRows + 1, kDim), same)},
      {"other dimension", base_file(qvtest::clustered_dataset(700, kDim + 1), same)},
      {"a neighbour beyond the base's rows",
       qvtest::mutated_copy(base_file(first, same), dir.file("beyond"),
                            [](FileView& f) {
                              // Ids 0 to 699 exist in the base, so 700 in the second 4-byte slot
                              // of node 3 is the first id out of range. The builder itself has
                              // 1500 rows, so the check has to use the base's count.
                              f.put<uint32_t>(f.layout().neighbors(3) + 4, 700);
                            })},
      {"an entry point insert() would not have kept",
       qvtest::mutated_copy(base_file(first, same), dir.file("entry"),
                            [](FileView& f) { f.h.entry_point = (f.h.entry_point + 1) % 700; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ghnsw::Index base(c.path, 0);
    WholeBuilder fresh(dir, all, small_params());
    EXPECT_FALSE(fresh.builder.resume(base));
    // A full build after the refusal must give the bytes of an untouched builder, which shows that
    // resume left no levels, links or entry point of the rejected base behind.
    fresh.builder.build(1, nullptr);
    fresh.builder.save(dir.file("fresh"));
    EXPECT_EQ(read_file(dir.file("fresh")), whole);
  }
}

TEST(GraphResumeTest, AResumedGraphIsNotBuiltOnMoreJobs) {
  TempDir dir;
  const Dataset all = qvtest::clustered_dataset(200, kDim);
  qvtest::build_index_file(dir, first_rows(all, 100), small_params(), dir.file("base"));
  const ghnsw::Index base(dir.file("base"), 0);
  WholeBuilder grown(dir, all, small_params());
  ASSERT_TRUE(grown.builder.resume(base));
  EXPECT_EQ(qvtest::error_of([&] { grown.builder.build(2, nullptr); }),
            "build: a resumed graph is continued on one job");
  // The refused build does not undo the first resume: the builder already holds the base's graph,
  // so a second resume is turned down although the same base was accepted before.
  EXPECT_FALSE(grown.builder.resume(base));  // once only
}

}  // namespace
