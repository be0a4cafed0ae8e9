// Index::persist: sets deleted flags in the index's file in place, durably, under an exclusive
// flock on that file. Flags reach the disk before the header count grows, so a crash can leave
// the count too low but never too high.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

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

  const UniqueFd file(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
  if (!file.valid()) throw std::runtime_error("persist: open failed");
  const FlockGuard lock(file.get());
  if (!lock.locked()) throw std::runtime_error("persist: flock failed");

  IndexFileHeader hdr{};
  if (::pread(file.get(), &hdr, sizeof(hdr), 0) < static_cast<ssize_t>(sizeof(hdr))) {
    throw std::runtime_error("persist: pread header failed");
  }
  if (std::memcmp(hdr.magic, kIndexMagic, sizeof(hdr.magic)) != 0 || hdr.version != kIndexVersion) {
    throw std::runtime_error("persist: bad header");
  }
  if (hdr.deleted_off == 0 || hdr.deleted_bytes != n_) {
    throw std::runtime_error("persist: deleted region mismatch");
  }

  const IndexLayout layout(hdr);
  uint64_t newly_deleted = 0;
  for (const uint32_t u : nodes) {
    if (u >= n_) continue;
    const auto at = static_cast<off_t>(layout.deleted(u));
    uint8_t flag = 0;
    if (::pread(file.get(), &flag, 1, at) != 1) {
      throw std::runtime_error("persist: pread deleted byte failed");
    }
    if (flag != 0) continue;
    flag = 1;
    if (::pwrite(file.get(), &flag, 1, at) != 1) {
      throw std::runtime_error("persist: pwrite deleted byte failed");
    }
    ++newly_deleted;
  }
  if (::fdatasync(file.get()) != 0) throw std::runtime_error("persist: fdatasync failed");
  hdr.deleted_count += newly_deleted;
  if (::pwrite(file.get(), &hdr, sizeof(hdr), 0) != static_cast<ssize_t>(sizeof(hdr))) {
    throw std::runtime_error("persist: pwrite header failed");
  }
  if (::fsync(file.get()) != 0) throw std::runtime_error("persist: fsync failed");

  // The flags show through the shared mapping; the count is this index's own.
  deleted_count_ += newly_deleted;
  return newly_deleted;
}

}  // namespace ghnsw
