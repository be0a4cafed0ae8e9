#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/io.h"
#include "fs/unique_fd.h"
#include "tests/cpp/test_util.h"

namespace {

using ghnsw::fs::FaultKind;

// Four injectable calls on one file: open, write of 8 bytes, fsync, pread of 8 bytes. Each entry
// gives what each call returned (the open as 0 when it gave a descriptor) and the errno of the
// failed one.
struct Outcome {
  std::vector<long> results;
  int error = 0;
};

Outcome four_calls(const std::string& path) {
  Outcome out;
  const ghnsw::UniqueFd fd(ghnsw::fs::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) out.error = errno;
  out.results.push_back(fd.valid() ? 0 : -1);
  if (!fd.valid()) return out;
  const auto record = [&out](long result) {
    if (result < 0) out.error = errno;
    out.results.push_back(result);
  };
  record(ghnsw::fs::write(fd.get(), "abcdefgh", 8));
  record(ghnsw::fs::fsync(fd.get()));
  char back[8];
  record(ghnsw::fs::pread(fd.get(), back, 8, 0));
  return out;
}

TEST(FaultInjectionTest, FailsExactlyTheArmedCallOnce) {
  qvtest::TempDir dir;
  const std::string path = dir.file("f");
  struct Case {
    uint64_t n;
    FaultKind kind;
    std::vector<long> results;
    int error;
    const char* call;  // "" when nothing fired
    uint64_t calls;
  };
  const Case cases[] = {
      {0, FaultKind::kIoError, {0, 8, 0, 8}, 0, "", 4},
      {1, FaultKind::kNoSpace, {-1}, ENOSPC, "open", 1},
      {2, FaultKind::kIoError, {0, -1, 0, 0}, EIO, "write", 4},  // nothing written, nothing read
      {3, FaultKind::kNoSpace, {0, 8, -1, 8}, ENOSPC, "fsync", 4},
      {9, FaultKind::kIoError, {0, 8, 0, 8}, 0, "", 4},
      // Short counts: only transfers are counted; the first moves half of its bytes.
      {1, FaultKind::kShortCount, {0, 4, 0, 4}, 0, "write", 2},
      {2, FaultKind::kShortCount, {0, 8, 0, 4}, 0, "pread", 2},
  };
  for (const Case& c : cases) {
    ghnsw::fs::arm_fault(c.n, c.kind);
    const Outcome got = four_calls(path);
    const ghnsw::fs::FaultReport report = ghnsw::fs::disarm_fault();
    const std::string name = std::to_string(c.n) + "/" + std::to_string(static_cast<int>(c.kind));
    EXPECT_EQ(got.results, c.results) << name;
    EXPECT_EQ(got.error, c.error) << name;
    EXPECT_EQ(report.fired, std::string(c.call) != "") << name;
    EXPECT_EQ(report.call, c.call) << name;
    if (report.fired) {
      EXPECT_EQ(report.path, path) << name;  // by name, or through the descriptor
    }
    EXPECT_EQ(report.calls, c.calls) << name;
  }
  // Disarmed, nothing fails and nothing is counted.
  EXPECT_EQ(four_calls(path).results, (std::vector<long>{0, 8, 0, 8}));
  EXPECT_EQ(ghnsw::fs::disarm_fault().calls, 0u);
}

}  // namespace
