#include "engine/file_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ghnsw_mgr {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/file_lock_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(FileLockTest, CreatesTheLockFileWithMode0644AndLeavesIt) {
  const std::string path = dir_ + "/x.lock";
  const mode_t old_mask = ::umask(0);
  { const FileLock lock(path); }
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileLockTest, MissingDirectoryFailsWithThePath) {
  const std::string path = dir_ + "/no/such/dir.lock";
  try {
    const FileLock lock(path);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "FileLock: failed to open lock file: " + path);
  }
}

TEST_F(FileLockTest, HoldsTheFlockWhileAlive) {
  const std::string path = dir_ + "/x.lock";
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

TEST_F(FileLockTest, SecondLockOnSamePathWaitsForTheFirst) {
  const std::string path = dir_ + "/x.lock";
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

TEST_F(FileLockTest, LockCanBeTakenAgainAfterRelease) {
  const std::string path = dir_ + "/x.lock";
  for (int i = 0; i < 3; ++i) const FileLock lock(path);
  SUCCEED();
}

}  // namespace
}  // namespace ghnsw_mgr
