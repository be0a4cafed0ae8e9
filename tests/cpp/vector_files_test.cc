// export_alive_vectors_to_file and append_vectors_to_file.
#include "index/vector_files.h"

#include <cstring>

#include "tests/cpp/test_util.h"

namespace {

using qvtest::Dataset;
using qvtest::error_of;
using qvtest::FileView;
using qvtest::TempDir;

// Exercises the export and append operations on real files in a temporary directory that each
// fixture holds. The export tests build an index of five rows of three floats, load it or a
// changed copy, and compare the exported floats and ids with the dataset kept in memory. The
// append tests write small source and destination files and compare the resulting bytes. Both
// failure tests also compare the number of open descriptors before and after failing calls, so a
// leaked one shows up.
class ExportTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = qvtest::clustered_dataset(5, 3);
    qvtest::build_index_file(dir_, data_, ghnsw::Params{}, dir_.file("idx"));
  }
  // The copy has one fixed name, so a second call in the same test would target the same file
  // again.
  std::string index_with_deleted(const std::vector<uint32_t>& nodes) {
    return qvtest::copy_with_deleted(dir_.file("idx"), dir_.file("idx_del"), nodes);
  }
  std::vector<float> rows_of(const std::vector<uint32_t>& nodes) const {
    std::vector<float> rows;
    for (const uint32_t v : nodes) {
      // Vectors lie end to end, three floats per node: node 3 covers elements 9 to 11.
      rows.insert(rows.end(), data_.vectors.begin() + v * 3, data_.vectors.begin() + v * 3 + 3);
    }
    return rows;
  }
  std::vector<float> read_rows(const std::string& path) const {
    const auto bytes = qvtest::read_file(path);
    std::vector<float> rows(bytes.size() / 4);
    std::memcpy(rows.data(), bytes.data(), rows.size() * 4);
    // A row is 3 floats of 4 bytes. The division above drops a partial float at the end, so only
    // this check notices it: 50 bytes would still give 12 floats, but leave a remainder of 2.
    EXPECT_EQ(bytes.size() % 12, 0u);
    return rows;
  }

  TempDir dir_;
  Dataset data_;
};

TEST_F(ExportTest, WritesAliveRowsAndIdsInNodeOrder) {
  const ghnsw::Index index(index_with_deleted({2}), 0);
  std::vector<std::string> ids{"stale"};
  // The export is 4 rows of 12 bytes, 48 in all, so old bytes left behind would break the row
  // comparison.
  qvtest::write_file(dir_.file("out"), std::vector<uint8_t>(5000, 0xAA));  // truncated first
  index.export_alive_vectors_to_file(dir_.file("out"), ids);
  // The old entry is replaced, and entry k names row k of the file: with node 2 gone, id3 moves to
  // position 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"id0", "id1", "id3", "id4"}));
  EXPECT_EQ(read_rows(dir_.file("out")), rows_of({0, 1, 3, 4}));
}

TEST_F(ExportTest, NothingAliveGivesAnEmptyFileAndKeepsIds) {
  const ghnsw::Index index(index_with_deleted({0, 1, 2, 3, 4}), 0);
  std::vector<std::string> ids{"keep"};
  index.export_alive_vectors_to_file(dir_.file("out"), ids);
  EXPECT_TRUE(qvtest::exists(dir_.file("out")));
  EXPECT_EQ(qvtest::read_file(dir_.file("out")).size(), 0u);
  // Unlike an export with rows, this one leaves the caller's list untouched.
  EXPECT_EQ(ids, std::vector<std::string>{"keep"});
}

TEST_F(ExportTest, Failures) {
  std::vector<std::string> ids;
  const ghnsw::Index loaded(dir_.file("idx"), 0);
  EXPECT_EQ(error_of([&] { loaded.export_alive_vectors_to_file(dir_.file("no/dir"), ids); }),
            "export: open failed: " + dir_.file("no/dir") + ": No such file or directory");

  // A file without external ids has rows but no names for them.
  const ghnsw::Index no_ids(qvtest::mutated_copy(dir_.file("idx"), dir_.file("noids"),
                                                 [](FileView& f) { f.h.extid_offsets_off = 0; }),
                            0);
  // Counted after both indexes are loaded, so that only the failing export can change the number.
  const int fds = qvtest::open_fd_count();
  EXPECT_THROW(no_ids.export_alive_vectors_to_file(dir_.file("o2"), ids), std::out_of_range);
  EXPECT_EQ(qvtest::open_fd_count(), fds);
}

class AppendTest : public testing::Test {
 protected:
  std::string file_with(const std::string& name, const std::string& content) {
    qvtest::write_file(dir_.file(name), content.data(), content.size());
    return dir_.file(name);
  }
  std::string content(const std::string& name) {
    const auto bytes = qvtest::read_file(dir_.file(name));
    return {bytes.begin(), bytes.end()};
  }
  TempDir dir_;
};

TEST_F(AppendTest, AppendsBytesUnchanged) {
  std::string big(5000, '\0');
  // As 7 is odd, the low byte runs through all 256 values, zero included, before it repeats.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  struct Case {
    const char* name;
    bool dest_exists;
    std::string dest, src, expected;
  };
  const Case cases[] = {
      {"several buffers", true, "head", big, "head" + big},
      {"empty source", true, "abcdefgh", "", "abcdefgh"},
      {"shorter than a row", true, "12345678", "xyz", "12345678xyz"},
      {"missing dest is created", false, "", big, big},
  };
  for (const Case& c : cases) {
    // Each case has its own destination name, so the missing one really is absent; the source file
    // is rewritten each time.
    const std::string dest = dir_.file(std::string("dest_") + c.name);
    if (c.dest_exists) file_with(std::string("dest_") + c.name, c.dest);
    ghnsw::append_vectors_to_file(dest, file_with("src", c.src));
    EXPECT_EQ(content(std::string("dest_") + c.name), c.expected) << c.name;
  }
}

TEST_F(AppendTest, FailuresAreReported) {
  const std::string src = file_with("src", "data");
  const std::string dest = file_with("dest", "");
  const int fds = qvtest::open_fd_count();
  EXPECT_EQ(error_of([&] { ghnsw::append_vectors_to_file(dir_.file("no/dest"), src); }),
            "append_vectors_to_file: failed to open dest: " + dir_.file("no/dest") +
                ": No such file or directory");
  EXPECT_EQ(error_of([&] { ghnsw::append_vectors_to_file(dest, dir_.file("none")); }),
            "append_vectors_to_file: failed to open src: " + dir_.file("none") +
                ": No such file or directory");
  // A directory opens read-only but every read() fails: that is no end of file.
  EXPECT_EQ(error_of([&] { ghnsw::append_vectors_to_file(dest, dir_.path()); }),
            "append_vectors_to_file: read failed: " + dir_.path() + ": Is a directory");
  // On Linux this device opens normally but refuses writes with ENOSPC, which reaches the write
  // error without filling a disk.
  EXPECT_EQ(error_of([&] { ghnsw::append_vectors_to_file("/dev/full", src); }),
            "append_vectors_to_file: write failed: /dev/full: No space left on device");
  EXPECT_EQ(qvtest::open_fd_count(), fds);
  // The missing source and the failed read must both leave the destination empty.
  EXPECT_EQ(content("dest"), "");
}

}  // namespace
