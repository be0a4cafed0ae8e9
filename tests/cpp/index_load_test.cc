// The load constructor: what it restores, and its checks, message by message and in order.
#include <functional>

#include "tests/cpp/test_util.h"

namespace {

using qvtest::Dataset;
using qvtest::error_of;
using qvtest::FileView;
using qvtest::TempDir;

// One valid index file with upper levels and external ids, shared by the cases below.
class LoadTest : public testing::Test {
 protected:
  // Runs before each TEST_F with a fresh directory, so no test sees another's files. The ids are
  // id0 to id49, and level 0 lists hold up to 2 * M = 8 neighbours.
  void SetUp() override {
    data_ = qvtest::clustered_dataset(50, 4);
    ghnsw::Params params;
    params.M = 4;
    params.ef_search = 33;
    params.extra_param = 5;
    qvtest::build_index_file(dir_, data_, params, dir_.file("idx"));
  }
  // The message (or "<no exception>") of loading the file after `mutate` changed a copy of it.
  std::string load_error(const std::function<void(FileView&)>& mutate) {
    // Each call starts from the untouched idx file and overwrites the previous copy, so changes do
    // not add up from one case to the next.
    const std::string path = qvtest::mutated_copy(dir_.file("idx"), dir_.file("mutated"), mutate);
    return error_of([&] { ghnsw::Index index(path, 0); });
  }

  TempDir dir_;
  Dataset data_;
};

TEST_F(LoadTest, RestoresHeaderScalarsIdsAndFlags) {
  const FileView f(dir_.file("idx"));
  // Guards the fixture: without any upper slot, the cases on upper lists further down would have
  // nothing to damage.
  ASSERT_GT(f.h.upper_total, 0u);
  ghnsw::Index index(dir_.file("idx"), 0);
  EXPECT_EQ(index.n(), 50u);
  EXPECT_EQ(index.dim(), 4u);
  EXPECT_EQ(index.params().M, 4);
  EXPECT_EQ(index.params().extra_param, 5);
  EXPECT_EQ(index.params().ef_search, 33);
  EXPECT_EQ(index.params().ef_construction, 128);  // not stored: the default
  EXPECT_EQ(index.max_level(), f.h.max_level);
  EXPECT_EQ(index.entry_point(), static_cast<uint32_t>(f.h.entry_point));
  EXPECT_EQ(index.external_ids(), data_.ids);
  ASSERT_EQ(index.ext_to_node().size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(index.ext_to_node().at(data_.ids[i]), i);
  EXPECT_EQ(index.deleted_count(), 0u);
  for (uint64_t i = 0; i < 50; ++i) EXPECT_FALSE(index.is_deleted(i));
}

TEST_F(LoadTest, EfSearchOverrideAppliesOnlyWhenPositive) {
  // 0 and -4 keep the stored 33, 1 is the smallest value that overrides it, and 500 is taken as it
  // is although the index has only 50 nodes.
  const std::pair<int32_t, int32_t> cases[] = {{0, 33}, {-4, 33}, {1, 1}, {500, 500}};
  for (const auto& [override_value, expected] : cases) {
    ghnsw::Index index(dir_.file("idx"), override_value);
    EXPECT_EQ(index.params().ef_search, expected) << override_value;
  }
}

TEST_F(LoadTest, OptionalBlocksMayBeAbsent) {
  const std::string bare =
      qvtest::mutated_copy(dir_.file("idx"), dir_.file("bare"), [](FileView& f) {
        // Ignored: the header will say there are no flags.
        f.put<uint8_t>(f.layout().deleted(3), 1);
        // An offset of 0 marks a block as absent. The ids are then empty, and node 3 counts as
        // alive in spite of the flag byte just written.
        f.h.extid_offsets_off = 0;
        f.h.deleted_off = 0;
      });
  ghnsw::Index index(bare, 0);
  EXPECT_TRUE(index.external_ids().empty());
  EXPECT_TRUE(index.ext_to_node().empty());
  for (uint64_t i = 0; i < index.n(); ++i) EXPECT_FALSE(index.is_deleted(i));
  // Either block may also be switched off by its other field alone: deleted_bytes 0 is accepted,
  // while n + 1 is refused in HeaderChecksInOrder.
  EXPECT_EQ(load_error([](FileView& f) { f.h.deleted_bytes = 0; }), "<no exception>");
  EXPECT_EQ(load_error([](FileView& f) { f.h.extid_data_off = 0; }), "<no exception>");

  // Two nodes with equal empty ids are still duplicates.
  EXPECT_EQ(load_error([](FileView& f) {
              // All n + 1 offsets become 0, and extid_data_bytes must follow, or the load would
              // stop earlier because the last offset no longer equals it. Each of the 50 ids is
              // then the empty string.
              for (uint64_t i = 0; i <= f.h.n; ++i) f.put<uint64_t>(f.layout().id_offset(i), 0);
              f.h.extid_data_bytes = 0;
            }),
            "duplicate external id in index file");
}

TEST_F(LoadTest, FileLevelFailures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // empty: no file at all
    // Decides whether a file is written. The missing and the empty case both have no bytes, and
    // only this flag tells them apart.
    bool create;
    const char* message;
  };
  std::vector<uint8_t> valid = qvtest::read_file(dir_.file("idx"));
  const Case cases[] = {
      {"missing", {}, false, "mmap: failed to open index file: <path>: No such file or directory"},
      {"empty", {}, true, "mmap: index file is empty: <path>"},
      {"215 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 215), true,
       "mmap index: file too small"},
  };
  const int fds = qvtest::open_fd_count();
  for (const Case& c : cases) {
    const std::string path = dir_.file(std::string("case_") + c.name);
    if (c.create) qvtest::write_file(path, c.bytes);
    EXPECT_EQ(error_of([&] { ghnsw::Index index(path, 0); }), qvtest::at_path(c.message, path))
        << c.name;
  }
  EXPECT_EQ(load_error([](FileView&) {}), "<no exception>");
  EXPECT_EQ(qvtest::open_fd_count(), fds);  // failed loads closed their mappings
}

// One damaged header and the exact message expected. Where mutate breaks two things at once, the
// message tells which check runs first, so reordering those checks in the loader fails the case.
struct HeaderCase {
  const char* name;
  std::function<void(FileView&)> mutate;
  const char* message;
};

TEST_F(LoadTest, HeaderChecksInOrder) {
  // With the fixture's M of 4, 2^62 * 4 is 2^64, which wraps to 0 in 64 bits, so a range check on
  // the wrapped product would find nothing wrong.
  constexpr uint64_t kHuge = uint64_t{1} << 62;
  const uint64_t size = FileView(dir_.file("idx")).bytes.size();
  // Several range cases miss by little. With n = 50, the levels need 100 bytes and get 98; the id
  // table needs 8 * 51 = 408 bytes and gets 400; the deleted flags need 50 and get 10. A check
  // that is off by one entry would let the first two through.
  const HeaderCase cases[] = {
      {"magic", [](FileView& f) { f.h.magic[7] = 'Y'; }, "mmap index: bad magic"},
      {"magic before version",
       [](FileView& f) {
         f.h.magic[0] = 0;
         f.h.version = 2;
       },
       "mmap index: bad magic"},
      {"version 3", [](FileView& f) { f.h.version = 3; }, "mmap index: version mismatch"},
      {"version 2 of float32 L2 rows", [](FileView& f) { f.h.version = 2; },
       "mmap index: version 2 of version-1 rows"},
      {"version before L0",
       [](FileView& f) {
         f.h.version = 0;
         f.h.l0_off = 0;
       },
       "mmap index: version mismatch"},
      {"l0_off 0", [](FileView& f) { f.h.l0_off = 0; }, "mmap index: missing L0 block"},
      {"l0_bytes 0", [](FileView& f) { f.h.l0_bytes = 0; }, "mmap index: missing L0 block"},
      {"L0 past the end", [&](FileView& f) { f.h.l0_bytes = size; },
       "mmap index: L0 block out of range"},
      {"L0 offset wrapping the sum",
       [](FileView& f) {
         // The offset is 2^64 - 4096, so adding 8192 wraps to 4096, which lies inside the file.
         // Comparing only the sum of offset and length with the file size would accept it.
         f.h.l0_off = ~uint64_t{0} - 4095;
         f.h.l0_bytes = 8192;
       },
       "mmap index: L0 block out of range"},
      {"L0 before upper offsets",
       [&](FileView& f) {
         f.h.l0_off = size;
         f.h.levels_off = 0;
       },
       "mmap index: L0 block out of range"},
      {"levels_off 0", [](FileView& f) { f.h.levels_off = 0; },
       "mmap index: missing pooled upper-level offsets"},
      {"up_nbr_off 0", [](FileView& f) { f.h.up_nbr_off = 0; },
       "mmap index: missing pooled upper-level offsets"},
      {"upper_total * M overflows", [&](FileView& f) { f.h.upper_total = kHuge; },
       "mmap index: up_nbr size overflow"},
      {"levels past the end", [&](FileView& f) { f.h.levels_off = size - 2 * f.h.n + 2; },
       "mmap index: levels out of range"},
      {"upper base past the end", [&](FileView& f) { f.h.upper_base_off = size + 4096; },
       "mmap index: upper_base out of range"},
      {"up_deg past the end", [&](FileView& f) { f.h.up_deg_off = size - 1; },
       "mmap index: up_deg out of range"},
      {"up_deg length past the end", [&](FileView& f) { f.h.upper_total = size / 2; },
       "mmap index: up_deg out of range"},
      {"up_nbr length past the end", [&](FileView& f) { f.h.up_nbr_off = size - 4; },
       "mmap index: up_nbr out of range"},
      {"4 * upper_total * M wrapping",
       [&](FileView& f) {
         f.h.upper_total = 1;
         f.h.M = -1;  // widened: 2^64 - 1 fits, but 4 times it does not
       },
       "mmap index: up_nbr out of range"},
      {"id table short by one entry",
       [&](FileView& f) { f.h.extid_offsets_off = size - 8 * f.h.n; },
       "mmap index: extid_offsets out of range"},
      {"id bytes past the end", [&](FileView& f) { f.h.extid_data_off = size; },
       "mmap index: extid_data out of range"},
      {"last id offset mismatch", [](FileView& f) { f.h.extid_data_bytes += 1; },
       "mmap index: extid_offsets[n] != extid_data_bytes"},
      {"decreasing id offsets",
       [](FileView& f) { f.put<uint64_t>(f.layout().id_offset(2), 0); },
       "mmap index: bad extid offset range"},
      {"id offset past the data",
       [](FileView& f) { f.put<uint64_t>(f.layout().id_offset(1), f.h.extid_data_bytes + 1); },
       "mmap index: bad extid offset range"},
      {"duplicate id",
       [](FileView& f) {
         // Ids 0 to 9 take three bytes each, so byte 5 is the digit of id1. Offsets and lengths
         // stay valid, and only the uniqueness check can fail.
         f.put<char>(f.layout().id_bytes(5), '2');  // "id0id1id2...": "id1" -> "id2"
       },
       "duplicate external id in index file"},
      {"deleted_bytes", [](FileView& f) { f.h.deleted_bytes = f.h.n + 1; },
       "mmap index: deleted_bytes != n"},
      {"deleted past the end", [&](FileView& f) { f.h.deleted_off = size - 10; },
       "mmap index: deleted flags out of range"},
      // Consistency checks come after every check above.
      {"deleted block before node count",
       [&](FileView& f) {
         f.h.deleted_off = size;
         f.h.dim = 0;
       },
       "mmap index: deleted flags out of range"},
      {"node count 0",
       [](FileView& f) {
         // With n = 0 the id table's only offset, 0, would differ from extid_data_bytes, and
         // deleted_bytes would differ from n. Both blocks are therefore marked absent, so that the
         // node count check is reached.
         f.h.n = 0;
         f.h.extid_offsets_off = 0;
         f.h.deleted_off = 0;
       },
       "mmap index: bad node count"},
      {"dim 0", [](FileView& f) { f.h.dim = 0; }, "mmap index: bad dim"},
      {"stride too small for the vector", [](FileView& f) { f.h.dim += 1000; },
       "mmap index: bad l0 layout"},
      {"l0_bytes not stride * n", [](FileView& f) { f.h.l0_bytes -= f.h.l0_stride; },
       "mmap index: bad l0 layout"},
      {"vector overlapping the list", [](FileView& f) { f.h.max_m0 += 16; },
       "mmap index: bad l0 layout"},
      {"neighbour offset past the vector", [](FileView& f) { f.h.l0_nbr_off = f.h.l0_stride; },
       "mmap index: bad l0 layout"},
      {"misaligned vector", [](FileView& f) { f.h.l0_vec_off += 2; },
       "mmap index: misaligned block"},
      {"misaligned upper lists", [](FileView& f) { f.h.up_nbr_off += 1; },
       "mmap index: misaligned block"},
      {"entry point n", [](FileView& f) { f.h.entry_point = static_cast<int32_t>(f.h.n); },
       "mmap index: bad entry point"},
      {"negative entry point", [](FileView& f) { f.h.entry_point = -1; },
       "mmap index: bad entry point"},
      {"negative max level", [](FileView& f) { f.h.max_level = -1; }, "mmap index: bad max level"},
      {"max level above 16 bits", [](FileView& f) { f.h.max_level = 65536; },
       "mmap index: bad max level"},
      {"upper slots without M", [](FileView& f) { f.h.M = 0; }, "mmap index: bad upper layout"},
  };
  // Figures behind the layout cases: the list takes 4 + 4 * 8 = 36 bytes, so the vector starts at
  // 64 and the stride is 128. Raising max_m0 to 24 makes the list 100 bytes, which runs into the
  // vector, and dim 1004 needs 4016 bytes in a 128-byte record.
  for (const HeaderCase& c : cases) EXPECT_EQ(load_error(c.mutate), c.message) << c.name;
}

TEST_F(LoadTest, NodeCountBeyondAnyArrayIsALengthError) {
  const std::string huge =
      qvtest::mutated_copy(dir_.file("idx"), dir_.file("huge"), [](FileView& f) {
        f.h.n = uint64_t{1} << 62;
        f.h.l0_off = 0;  // would fail next: the node-count check comes first
      });
  // Only the exception type is checked here, unlike the table above, which compares whole
  // messages.
  EXPECT_THROW(ghnsw::Index(huge, 0), std::length_error);
}

TEST(LoadAllLevelZeroTest, LoadsWithZeroUpperTotal) {
  TempDir dir;
  ghnsw::Params params;
  // M = 1 leaves all 20 nodes on level 0, as the last check confirms, so the upper degree and
  // neighbour blocks have no slots and the load must accept them with zero length.
  params.M = 1;
  qvtest::build_index_file(dir, qvtest::clustered_dataset(20, 3), params, dir.file("idx"));
  ghnsw::Index index(dir.file("idx"), 0);
  EXPECT_EQ(index.n(), 20u);
  EXPECT_EQ(index.max_level(), 0);
}

}  // namespace
