/*
 * Runs the read-only and the read-write file mapping against real files in a temporary directory.
 * Each mapping object holds a data pointer, a size and a descriptor, and the tests check these
 * fields after success, failure and close. Leaks show up as a change in the process's open
 * descriptor count, so a baseline is taken before the calls under test. The last test makes mmap
 * itself fail, in a forked child with little address space, and the parent judges it by exit
 * status and captured stderr.
 */
#include "fs/mmap_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/cpp/test_util.h"

namespace {

using qvtest::error_of;
using qvtest::open_fd_count;
using qvtest::TempDir;

TEST(MmapFileTest, OpenFailuresThrowAndLeaveTheObjectClosed) {
  TempDir dir;
  qvtest::write_file(dir.file("empty"), "", 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir.file("missing"), "mmap: failed to open index file: <path>: No such file or directory"},
      {dir.file("empty"), "mmap: index file is empty: <path>"},
  };
  for (const Case& c : cases) {
    ghnsw::MmapFile file;
    const int fds = open_fd_count();
    EXPECT_EQ(error_of([&] { file.open(c.path); }), qvtest::at_path(c.message, c.path)) << c.path;
    EXPECT_EQ(open_fd_count(), fds) << c.path;
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(file.fd, -1);
  }
}

TEST(MmapFileTest, MapsWholeFileAndSeesLaterPwrites) {
  TempDir dir;
  const std::string path = dir.file("f");
  qvtest::write_file(path, "abcdef", 6);
  ghnsw::MmapFile file;
  file.open(path);
  ASSERT_NE(file.data, nullptr);
  EXPECT_EQ(file.size, 6u);
  EXPECT_GE(file.fd, 0);
  EXPECT_EQ(std::memcmp(file.data, "abcdef", 6), 0);

  // Deleted flags rely on this: a write through another descriptor shows through the mapping.
  const int other = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  // Overwrites the 'c' at offset 2 in place, so the file stays 6 bytes long and the mapping still
  // covers it exactly.
  ASSERT_EQ(::pwrite(other, "X", 1, 2), 1);
  ::close(other);
  EXPECT_EQ(file.data[2], 'X');
}

TEST(MmapFileTest, ReopenReleasesTheFirstFileAndCloseIsIdempotent) {
  TempDir dir;
  qvtest::write_file(dir.file("a"), "aaaa", 4);
  qvtest::write_file(dir.file("b"), "bbbbbbbb", 8);
  const int fds = open_fd_count();
  {
    ghnsw::MmapFile file;
    file.open(dir.file("a"));
    EXPECT_EQ(open_fd_count(), fds + 1);
    file.open(dir.file("b"));
    // Still one above the baseline: had the second open kept the first file's descriptor, the
    // count would be two above.
    EXPECT_EQ(open_fd_count(), fds + 1);
    EXPECT_EQ(file.size, 8u);
    EXPECT_EQ(file.data[0], 'b');
    file.close();
    EXPECT_EQ(open_fd_count(), fds);
    file.close();
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.fd, -1);
    // Opens again after close and leaves the file open, so that the end of the scope has a
    // descriptor to release.
    file.open(dir.file("a"));
  }
  EXPECT_EQ(open_fd_count(), fds);  // the destructor closed it
}

TEST(MmapFileRWTest, CreatesOrTruncatesToExactZeroedSize) {
  TempDir dir;
  const std::string path = dir.file("rw");
  // The old content is longer than the new size and nonzero: merely cutting the file to 100 bytes
  // would leave 0xAB in the bytes checked below.
  qvtest::write_file(path, std::vector<uint8_t>(10000, 0xAB));
  ghnsw::MmapFileRW file;
  file.mmaprw(path, 100);
  ASSERT_NE(file.data, nullptr);
  EXPECT_EQ(file.size, 100u);
  for (uint64_t i = 0; i < file.size; ++i) ASSERT_EQ(file.data[i], 0) << i;
  file.data[99] = 7;
  file.close();
  const auto bytes = qvtest::read_file(path);
  ASSERT_EQ(bytes.size(), 100u);
  EXPECT_EQ(bytes[99], 7);  // MS_ASYNC still reaches the file (page cache) before close returns
}

TEST(MmapFileRWTest, FailuresThrowTheirMessagesAndLeaveNoDescriptor) {
  TempDir dir;
  const int fds = open_fd_count();
  ghnsw::MmapFileRW file;
  EXPECT_EQ(error_of([&] { file.mmaprw(dir.file("no/such/dir"), 10); }),
            "mmaprw: open failed: " + dir.file("no/such/dir") + ": No such file or directory");
  const std::string zero = dir.file("zero");
  qvtest::write_file(zero, "xyz", 3);
  // The size is rejected only after the file has been opened with truncation, which is why the
  // three bytes are gone afterwards.
  EXPECT_EQ(error_of([&] { file.mmaprw(zero, 0); }), "mmaprw: cannot map zero bytes: " + zero);
  EXPECT_TRUE(qvtest::exists(zero));
  EXPECT_EQ(qvtest::read_file(zero).size(), 0u);  // left in place, truncated
  // 2^63 is one more than the largest signed 64-bit file offset, so ftruncate sees a negative
  // length and refuses it.
  EXPECT_EQ(error_of([&] { file.mmaprw(dir.file("huge"), uint64_t{1} << 63); }),
            "mmaprw: ftruncate failed: " + dir.file("huge") + ": Invalid argument");
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(file.data, nullptr);
  EXPECT_EQ(file.fd, -1);
}

TEST(MmapFileRWTest, ReopenClosesTheFirstMapping) {
  TempDir dir;
  const int fds = open_fd_count();
  ghnsw::MmapFileRW file;
  file.mmaprw(dir.file("a"), 4096);
  file.data[0] = 1;
  file.mmaprw(dir.file("b"), 8192);
  EXPECT_EQ(open_fd_count(), fds + 1);
  EXPECT_EQ(file.size, 8192u);
  file.close();
  file.close();
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(qvtest::read_file(dir.file("a"))[0], 1);
}

TEST(MmapFailureLineTest, WritesErrnoLine) {
  testing::internal::CaptureStderr();
  ghnsw::log_mmap_failure(12);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mmap failed with errno: 12\n");
}

#if !defined(__SANITIZE_ADDRESS__)
// A failing mmap() itself: in a child whose address space is capped below the mapping size.
// (AddressSanitizer reserves terabytes of shadow memory, so the cap cannot be used under it.)
TEST(MmapFailureLineTest, MappingFailuresReportStrerrorAndOnlyRWLogsTheLine) {
  TempDir dir;
  const std::string big = dir.file("big");
  {
    ghnsw::MmapFileRW make;
    make.mmaprw(big, 4096);
  }
  // 2^33 bytes is twice the child's 2^32 byte cap, so this mapping cannot fit whatever else the
  // child has mapped.
  ASSERT_EQ(::truncate(big.c_str(), off_t{1} << 33), 0);  // sparse 8 GiB
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The address space limit cannot be confined to one call, so a child process takes it and the
  // test runner keeps its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDERR_FILENO);
    const rlimit cap{rlim_t{1} << 32, rlim_t{1} << 32};
    ::setrlimit(RLIMIT_AS, &cap);
    std::string report;
    ghnsw::MmapFile ro;
    report += error_of([&] { ro.open(big); }) + "|";
    // The cap limits address space and not file size, so extending the new file to 8 GiB succeeds
    // and the failure comes from mmap.
    ghnsw::MmapFileRW rw;
    report += error_of([&] { rw.mmaprw(dir.file("big2"), uint64_t{1} << 33); }) + "|";
    ::fflush(stderr);
    // The child passes its verdict on through the exit status, and _exit skips the destructors of
    // objects copied from the parent, such as the temporary directory.
    const bool ok = report == "mmap failed: Cannot allocate memory: " + big +
                                  "|mmaprw failed: Cannot allocate memory: " + dir.file("big2") +
                                  "|" &&
                    ro.fd == -1 && rw.fd == -1;
    ::_exit(ok ? 0 : 1);
  }
  ::close(out[1]);
  std::string err;
  char buf[256];
  // The loop ends when read returns 0, which needs all write ends closed: the parent's just above
  // and the child's when it exits.
  for (ssize_t got; (got = ::read(out[0], buf, sizeof(buf))) > 0;) err.append(buf, got);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(err, "mmap failed with errno: 12\n");
}
#endif

}  // namespace
