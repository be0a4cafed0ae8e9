// Index::persist: in-place deleted flags, the header count, what the index sees, and its failures.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "fs/io.h"
#include "fs/unique_fd.h"
#include "tests/cpp/test_util.h"

namespace {

using qvtest::Dataset;
using qvtest::error_of;
using qvtest::FileView;
using qvtest::TempDir;

class PersistTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = qvtest::clustered_dataset(20, 4);
    qvtest::build_index_file(dir_, data_, ghnsw::Params{}, path());
  }
  std::string path() const { return dir_.file("idx"); }
  std::vector<uint8_t> flags() const {
    const FileView f(path());
    const auto first = f.bytes.begin() + static_cast<std::ptrdiff_t>(f.layout().deleted(0));
    return {first, first + static_cast<std::ptrdiff_t>(f.h.n)};
  }
  uint64_t header_count() const { return FileView(path()).h.deleted_count; }

  TempDir dir_;
  Dataset data_;
};

TEST_F(PersistTest, SetsFlagsCountsNewOnesAndShowsThroughEveryMapping) {
  ghnsw::Index index(path(), 0);
  const ghnsw::Index other(path(), 0);  // another mapping of the same file
  std::vector<std::string> missing{"kept"};
  EXPECT_EQ(index.persist({"id3", "nope", "id7", "id3", "nope", "x"}, &missing), 2u);
  EXPECT_EQ(missing, (std::vector<std::string>{"kept", "nope", "nope", "x"}));
  std::vector<uint8_t> expected(20, 0);
  expected[3] = expected[7] = 1;
  EXPECT_EQ(flags(), expected);
  EXPECT_EQ(header_count(), 2u);
  EXPECT_EQ(index.deleted_count(), 2u);
  for (uint64_t i = 0; i < 20; ++i) {
    EXPECT_EQ(index.is_deleted(i), expected[i] == 1) << i;
    EXPECT_EQ(other.is_deleted(i), expected[i] == 1) << i;
  }

  // Already deleted: not counted again, but the header is still rewritten with the same count.
  EXPECT_EQ(index.persist({"id7", "id9"}, nullptr), 1u);
  EXPECT_EQ(header_count(), 3u);
  EXPECT_EQ(index.deleted_count(), 3u);
  EXPECT_EQ(index.persist({"id7"}, nullptr), 0u);
  EXPECT_EQ(header_count(), 3u);
  // A reload starts from the header's count.
  EXPECT_EQ(ghnsw::Index(path(), 0).deleted_count(), 3u);
}

TEST_F(PersistTest, NothingFoundLeavesTheFileUntouched) {
  ghnsw::Index index(path(), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  const std::vector<uint8_t> bytes = qvtest::read_file(path());
  std::vector<std::string> missing;
  EXPECT_EQ(index.persist({}, &missing), 0u);
  EXPECT_EQ(index.persist({"a", "b"}, &missing), 0u);
  EXPECT_EQ(missing, (std::vector<std::string>{"a", "b"}));
  struct stat after {};
  ASSERT_EQ(::stat(path().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(qvtest::read_file(path()) == bytes);
  // Not even opened: a file that no longer exists is no error here.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  EXPECT_EQ(index.persist({"zzz"}, nullptr), 0u);
}

// Each case loads a copy, then damages the file at its path in place (a short one is renamed over
// it instead: the loaded index's pages past its end could not be read), or removes it.
TEST_F(PersistTest, FailuresReportTheirStepAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(FileView&)> mutate;  // null: the file does not exist
    const char* message;
  };
  const Case cases[] = {
      {"missing file", nullptr, "persist: open failed: <path>: No such file or directory"},
      {"bad magic", [](FileView& f) { f.h.magic[0] = 'X'; }, "persist: bad header: <path>"},
      {"bad version", [](FileView& f) { f.h.version = 3; }, "persist: bad header: <path>"},
      {"no flag block", [](FileView& f) { f.h.deleted_off = 0; },
       "persist: deleted region mismatch: <path>"},
      {"flag block of another length", [](FileView& f) { f.h.deleted_bytes = 19; },
       "persist: deleted region mismatch: <path>"},
      {"flag beyond the end of the file",
       [](FileView& f) { f.h.deleted_off = f.bytes.size() + 100; },
       "persist: pread deleted byte failed: <path>: short count (0 of 1 bytes)"},
      {"short header", [](FileView& f) { f.bytes.resize(215); },
       "persist: pread header failed: <path>: short count (215 of 216 bytes)"},
  };
  const int fds = qvtest::open_fd_count();
  for (const Case& c : cases) {
    const std::string target = dir_.file(std::string("case_") + c.name);
    std::filesystem::copy_file(path(), target);
    ghnsw::Index index(target, 0);
    if (c.mutate) {
      const std::string damaged = qvtest::mutated_copy(path(), target + ".new", c.mutate);
      if (std::filesystem::file_size(damaged) < std::filesystem::file_size(target)) {
        ASSERT_EQ(::rename(damaged.c_str(), target.c_str()), 0);
      } else {
        qvtest::write_file(target, qvtest::read_file(damaged));
        ASSERT_EQ(::unlink(damaged.c_str()), 0);
      }
    } else {
      ASSERT_EQ(::unlink(target.c_str()), 0);
    }
    const bool existed = qvtest::exists(target);
    const std::vector<uint8_t> before =
        existed ? qvtest::read_file(target) : std::vector<uint8_t>{};
    EXPECT_EQ(error_of([&] { index.persist({"id1", "id2"}, nullptr); }),
              qvtest::at_path(c.message, target))
        << c.name;
    EXPECT_EQ(index.deleted_count(), 0u) << c.name;
    EXPECT_FALSE(index.is_deleted(1)) << c.name;
    if (!existed) continue;
    EXPECT_TRUE(qvtest::read_file(target) == before) << c.name;
    // The lock was released: another open file description can take it at once.
    const ghnsw::UniqueFd probe(::open(target.c_str(), O_RDONLY));
    EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0) << c.name;
  }
  EXPECT_EQ(qvtest::open_fd_count(), fds);
}

// A persist that fails at any of its file calls leaves the file byte for byte as it was (flags
// it had set are cleared, a header it had begun to write is put back), so that the next persist
// sets and counts every flag.
TEST_F(PersistTest, AFailedPersistChangesNothingAndItsRetryCountsEveryFlag) {
  const std::vector<std::string> ids = {"id3", "id7", "id12"};
  for (const ghnsw::fs::FaultKind kind :
       {ghnsw::fs::FaultKind::kNoSpace, ghnsw::fs::FaultKind::kShortCount}) {
    uint64_t calls = 0;
    {
      const std::string probe = dir_.file("probe");
      std::filesystem::copy_file(path(), probe);
      ghnsw::Index index(probe, 0);
      ghnsw::fs::arm_fault(0, kind);
      index.persist(ids, nullptr);
      calls = ghnsw::fs::disarm_fault().calls;
      ::unlink(probe.c_str());
    }
    ASSERT_GT(calls, 0u);
    for (uint64_t n = 1; n <= calls; ++n) {
      const std::string target = dir_.file("target");
      std::filesystem::copy_file(path(), target, std::filesystem::copy_options::overwrite_existing);
      const std::vector<uint8_t> before = qvtest::read_file(target);
      ghnsw::Index index(target, 0);
      ghnsw::fs::arm_fault(n, kind);
      const std::string error = error_of([&] { index.persist(ids, nullptr); });
      const ghnsw::fs::FaultReport report = ghnsw::fs::disarm_fault();
      const std::string name = std::to_string(static_cast<int>(kind)) + "/" + std::to_string(n) +
                               " " + report.call;
      ASSERT_TRUE(report.fired) << name;
      EXPECT_NE(error, "<no exception>") << name;
      EXPECT_TRUE(qvtest::read_file(target) == before) << name;
      EXPECT_EQ(index.persist(ids, nullptr), 3u) << name;
      EXPECT_EQ(FileView(target).h.deleted_count, 3u) << name;
    }
  }
}

// Flags go to the file the index maps: a valid index file renamed over its path since the load
// holds other rows under the same node numbers, and is refused and left as it was.
TEST_F(PersistTest, RefusesAFileThatReplacedTheMappedOne) {
  ghnsw::Index index(path(), 0);
  const std::string copy = dir_.file("copy");
  std::filesystem::copy_file(path(), copy);
  ASSERT_EQ(::rename(copy.c_str(), path().c_str()), 0);
  const std::vector<uint8_t> before = qvtest::read_file(path());
  EXPECT_EQ(error_of([&] { index.persist({"id1"}, nullptr); }),
            "persist: file replaced since the index was loaded: " + path());
  EXPECT_TRUE(qvtest::read_file(path()) == before);
  EXPECT_FALSE(index.is_deleted(1));
}

}  // namespace
