// persist(): sets deleted flags in an index file in place, durably, under an exclusive flock on
// that file. Flags reach the disk before the header count grows, so a crash can leave the count
// too low but never too high.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "index/index.h"
#include "index/index_file_header.h"
#include "fs/unique_fd.h"

namespace ghnsw {

uint64_t persist(Index& index, const std::string& path, const std::vector<std::string>& ids,
                 std::vector<std::string>* not_found) {
  std::vector<uint32_t> nodes;
  for (const std::string& id : ids) {
    const auto it = index.ext_to_node_.find(id);
    if (it != index.ext_to_node_.end()) {
      nodes.push_back(it->second);
    } else if (not_found != nullptr) {
      not_found->push_back(id);
    }
  }
  if (nodes.empty()) return 0;
  // Ascending and unique: each flag is touched once, and the accesses walk forward in the file.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());

  const UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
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
  if (hdr.deleted_off == 0 || hdr.deleted_bytes != index.n_) {
    throw std::runtime_error("persist: deleted region mismatch");
  }

  uint64_t newly_deleted = 0;
  for (const uint32_t u : nodes) {
    if (u >= index.n_) continue;
    const auto at = static_cast<off_t>(hdr.deleted_off + u);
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

  // A loaded index sees the new bytes through its shared mapping; a built one keeps its own flags.
  if (index.deleted_map_ == nullptr) {
    for (const uint32_t u : nodes) {
      if (u < index.deleted_.size()) index.deleted_[u] = 1;
    }
  }
  index.deleted_count_ += newly_deleted;
  return newly_deleted;
}

}  // namespace ghnsw
