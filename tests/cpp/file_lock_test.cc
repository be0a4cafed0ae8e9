#include "engine/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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
            "FileLock: failed to open lock file: " + path + ": No such file or directory");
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

// Runs `body` in a child process; the child exits 0 when it returns and 1 when it throws.
template <typename Body>
pid_t in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  try {
    body();
  } catch (...) {
    ::_exit(1);
  }
  ::_exit(0);
}

bool exited_cleanly(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True once process `pid` has a descriptor open on `path` (matched by its link in /proc).
bool has_open(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// The holder of the lock unlinks the lock file (as destroy() does) while one writer waits on
// that file and before another opens the path afresh. Each holder writes '+' and '-' records
// under its lock to an append-only log; any two holders at once show as interleaved records.
TEST(FileLockTest, AWriterWaitingOnAnUnlinkedLockFileNeverHoldsItBesideANewOne) {
  const TempDir dir;
  const std::string path = dir.file("x.lock");
  const std::string log = dir.file("log");
  const auto record = [&](char who, char what) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const char line[3] = {who, what, '\n'};
    const bool ok = ::write(fd, line, 3) == 3;
    ::close(fd);
    if (!ok) throw std::runtime_error("log write failed");
  };
  const auto hold_a_while = [&](char who) {
    const FileLock lock(path);
    record(who, '+');
    ::usleep(300000);  // longer than the 100 ms between the flock tries of a waiting writer
    record(who, '-');
  };
  int held[2];
  int go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t destroyer = in_child([&] {
    const FileLock lock(path);
    record('A', '+');
    char byte = 'h';
    if (::write(held[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) throw 1;
    ::unlink(path.c_str());
    record('A', '-');
  });
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  const pid_t waiting = in_child([&] { hold_a_while('B'); });
  for (int i = 0; i < 1000 && !has_open(waiting, path); ++i) ::usleep(10000);
  ASSERT_TRUE(has_open(waiting, path));
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  ASSERT_TRUE(exited_cleanly(destroyer));
  const pid_t later = in_child([&] { hold_a_while('C'); });
  EXPECT_TRUE(exited_cleanly(waiting));
  EXPECT_TRUE(exited_cleanly(later));
  for (const int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);

  const std::vector<uint8_t> bytes = qvtest::read_file(log);
  const std::string records(bytes.begin(), bytes.end());
  ASSERT_EQ(records.size(), 18u) << records;
  for (size_t i = 0; i < records.size(); i += 6) {
    EXPECT_EQ(records[i + 1], '+') << records;
    EXPECT_EQ(records[i + 3], records[i]) << records;  // the same holder leaves next
    EXPECT_EQ(records[i + 4], '-') << records;
  }
}

}  // namespace
}  // namespace ghnsw_mgr
