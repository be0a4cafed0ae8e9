#include "engine/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/cpp/test_util.h"

namespace ghnsw_mgr {
namespace {

using qvtest::error_of;
using qvtest::TempDir;

TEST(FileLockTest, CreatesTheLockFileWithMode0644AndLeavesIt) {
  const TempDir dir;
  const std::string path = dir.file("x.lock");
  const mode_t old_mask = ::umask(0);
  { const FileLock lock(path); }
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FileLockTest, MissingDirectoryFailsWithThePath) {
  const TempDir dir;
  const std::string path = dir.file("no/such/dir.lock");
  EXPECT_EQ(error_of([&] { const FileLock lock(path); }),
            "FileLock: failed to open lock file: " + path);
}

TEST(FileLockTest, HoldsTheFlockWhileAlive) {
  const TempDir dir;
  const std::string path = dir.file("x.lock");
  auto try_flock = [&] {  // a separate open file description, as another process would have
    const int fd = ::open(path.c_str(), O_RDWR);
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    const FileLock lock(path);
    EXPECT_FALSE(try_flock());
  }
  EXPECT_TRUE(try_flock());
}

TEST(FileLockTest, SecondLockOnSamePathWaitsForTheFirst) {
  const TempDir dir;
  const std::string path = dir.file("x.lock");
  std::atomic<bool> first_released{false};
  std::atomic<bool> second_saw_release{false};
  auto first = std::make_unique<FileLock>(path);
  std::thread waiter([&] {
    const FileLock second(path);
    second_saw_release = first_released.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  first_released = true;
  first.reset();
  waiter.join();
  EXPECT_TRUE(second_saw_release);
}

TEST(FileLockTest, FailedLockLeavesNoDescriptorOpen) {
  const TempDir dir;
  const int before = qvtest::open_fd_count();
  EXPECT_NE(error_of([&] { const FileLock lock(dir.file("no/dir.lock")); }), "<no exception>");
  { const FileLock lock(dir.file("x.lock")); }
  EXPECT_EQ(qvtest::open_fd_count(), before);
}

}  // namespace
}  // namespace ghnsw_mgr
