// Index::persist: sets deleted flags in the index's file in place, durably, under an exclusive
// flock on that file. Flags reach the disk before the header count grows, so a crash can leave
// the count too low but never too high.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fs/flock.h"
#include "fs/io.h"
#include "fs/unique_fd.h"
#include "index/index.h"
#include "index/index_layout.h"

namespace ghnsw {

uint64_t Index::persist(const std::vector<std::string>& ids, std::vector<std::string>* not_found) {
  std::vector<uint32_t> nodes;
  for (const std::string& id : ids) {
    const auto it = ext_to_node_.find(id);
    if (it != ext_to_node_.end()) {
      nodes.push_back(it->second);
    } else if (not_found != nullptr) {
      not_found->push_back(id);
    }
  }
  if (nodes.empty()) return 0;
  // Ascending and unique: each flag is touched once, and the accesses walk forward in the file.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());

  const std::string& path = path_;
  const auto fail = [&path](const std::string& what) {
    throw fs::file_error(what, path, errno);
  };
  const auto fail_transfer = [&path](const std::string& what, ssize_t got, size_t wanted) {
    throw fs::transfer_error(what, path, got, wanted);
  };
  const UniqueFd file(fs::open(path, O_RDWR | O_CLOEXEC));
  if (!file.valid()) fail("persist: open failed");
  const FlockGuard lock(file.get());
  if (!lock.locked()) fail("persist: flock failed");

  IndexFileHeader hdr{};
  if (const ssize_t got = fs::pread(file.get(), &hdr, sizeof(hdr), 0);
      got < static_cast<ssize_t>(sizeof(hdr))) {
    fail_transfer("persist: pread header failed", got, sizeof(hdr));
  }
  if (std::memcmp(hdr.magic, kIndexMagic, sizeof(hdr.magic)) != 0 || hdr.version != kIndexVersion) {
    throw std::runtime_error("persist: bad header: " + path);
  }
  if (hdr.deleted_off == 0 || hdr.deleted_bytes != n_) {
    throw std::runtime_error("persist: deleted region mismatch: " + path);
  }

  const IndexLayout layout(hdr);
  uint64_t newly_deleted = 0;
  for (const uint32_t u : nodes) {
    if (u >= n_) continue;
    const auto at = static_cast<off_t>(layout.deleted(u));
    uint8_t flag = 0;
    if (const ssize_t got = fs::pread(file.get(), &flag, 1, at); got != 1) {
      fail_transfer("persist: pread deleted byte failed", got, 1);
    }
    if (flag != 0) continue;
    flag = 1;
    if (const ssize_t put = fs::pwrite(file.get(), &flag, 1, at); put != 1) {
      fail_transfer("persist: pwrite deleted byte failed", put, 1);
    }
    ++newly_deleted;
  }
  if (fs::fdatasync(file.get()) != 0) fail("persist: fdatasync failed");
  hdr.deleted_count += newly_deleted;
  if (const ssize_t put = fs::pwrite(file.get(), &hdr, sizeof(hdr), 0);
      put != static_cast<ssize_t>(sizeof(hdr))) {
    fail_transfer("persist: pwrite header failed", put, sizeof(hdr));
  }
  if (fs::fsync(file.get()) != 0) fail("persist: fsync failed");
  return newly_deleted;  // the flags and the count show through the shared mapping
}

}  // namespace ghnsw
