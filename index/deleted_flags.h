// DeletedFlagWrite: the deleted flags one call sets in one index file, set whole or not at all.
//
// Setting flags is split in two so that a caller may flag several files as one step: the
// constructor finds the nodes, opens the index's file, takes an exclusive flock on it and checks
// it, before anything is written; write() then sets the flags, durably, with the header's count;
// undo() takes back a write() that succeeded when a later step of the caller fails. A write()
// that throws has first undone what it wrote, so the flags and the count are as before; only a
// crash, or a second failure while undoing, leaves some of its flags set (flags reach the disk
// before the count grows, so the count can then be too low, never too high).
//
// The file written is the one the index maps: the constructor refuses a file that another one
// replaced at the index's path since the index was loaded. The flock is held until the object
// goes, and the index must outlive the object. Errors throw std::runtime_error "persist: ..."
// with the path and the cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs/flock.h"
#include "fs/unique_fd.h"
#include "index/index.h"
#include "index/index_file_header.h"

namespace ghnsw {

class DeletedFlagWrite {
 public:
  // The nodes of `ids` in `index`; ids the index does not hold are appended to *not_found when
  // given, in input order. When no id is held the file is not opened and write() does nothing.
  DeletedFlagWrite(const Index& index, const std::vector<std::string>& ids,
                   std::vector<std::string>* not_found);
  DeletedFlagWrite(const DeletedFlagWrite&) = delete;
  DeletedFlagWrite& operator=(const DeletedFlagWrite&) = delete;

  // Sets the flags that are not set yet, syncs them, then adds their number to the header's
  // count and syncs the file. Throws after undoing its own changes.
  void write();
  // Clears the flags write() set and puts the header back as it was read, then syncs. Errors are
  // not reported: it runs while the caller is already failing.
  void undo() noexcept;
  // The flags write() changed from 0 to 1.
  uint64_t count() const { return set_.size(); }

 private:
  const std::string& path_;
  std::vector<uint32_t> nodes_;  // ascending, unique
  UniqueFd file_;
  std::optional<FlockGuard> lock_;
  IndexFileHeader header_{};  // as read before write()
  std::vector<uint32_t> set_;
  bool header_written_ = false;
};

}  // namespace ghnsw
