// DeletedFlagWrite (index/deleted_flags.h) and Index::persist, which flags one file with it.
#include "index/deleted_flags.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fs/io.h"
#include "index/index_layout.h"

namespace ghnsw {

namespace {

// Reads errno itself, so it must be called directly after the call that failed.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw fs::file_error(what, path, errno);
}

// got is the raw return value: negative when the call failed, or a count below wanted when it
// moved too little.
[[noreturn]] void fail_transfer(const std::string& what, const std::string& path, ssize_t got,
                                size_t wanted) {
  throw fs::transfer_error(what, path, got, wanted);
}

}  // namespace

DeletedFlagWrite::DeletedFlagWrite(const Index& index, const std::vector<std::string>& ids,
                                   std::vector<std::string>* not_found)
    : path_(index.path()) {
  // A repeated unknown id is reported once per occurrence, while repeated known ids are merged
  // below.
  for (const std::string& id : ids) {
    const auto it = index.ext_to_node().find(id);
    if (it != index.ext_to_node().end()) {
      nodes_.push_back(it->second);
    } else if (not_found != nullptr) {
      not_found->push_back(id);
    }
  }
  // file_ stays invalid and lock_ empty here; write() and undo() both return early in this state.
  if (nodes_.empty()) return;
  // Ascending and unique: each flag is touched once, and the accesses walk forward in the file.
  std::sort(nodes_.begin(), nodes_.end());
  nodes_.erase(std::unique(nodes_.begin(), nodes_.end()), nodes_.end());

  file_.reset(fs::open(path_, O_RDWR | O_CLOEXEC));
  if (!file_.valid()) fail("persist: open failed", path_);
  // The lock comes before the header is read, so the count that write() later adds to cannot be
  // changed in between by another holder of this lock.
  lock_.emplace(file_.get());
  if (!lock_->locked()) fail("persist: flock failed", path_);
  if (const ssize_t got = fs::pread(file_.get(), &header_, sizeof(header_), 0);
      got < static_cast<ssize_t>(sizeof(header_))) {
    fail_transfer("persist: pread header failed", path_, got, sizeof(header_));
  }
  if (std::memcmp(header_.magic, kIndexMagic, sizeof(header_.magic)) != 0 ||
      (header_.version != kIndexVersion && header_.version != kIndexVersionRows)) {
    throw std::runtime_error("persist: bad header: " + path_);
  }
  // One flag byte per node is required, so every node number below n has its own byte inside the
  // region.
  if (header_.deleted_off == 0 || header_.deleted_bytes != index.n()) {
    throw std::runtime_error("persist: deleted region mismatch: " + path_);
  }
  // The node numbers are the mapped file's: written into another file they would delete rows
  // that merely share the numbers.
  if (!path_names(path_, index.mapped_fd())) {
    throw std::runtime_error("persist: file replaced since the index was loaded: " + path_);
  }
}

void DeletedFlagWrite::write() {
  if (nodes_.empty()) return;
  const IndexLayout layout(header_);
  try {
    for (const uint32_t u : nodes_) {
      const auto at = static_cast<off_t>(layout.deleted(u));
      uint8_t flag = 0;
      if (const ssize_t got = fs::pread(file_.get(), &flag, 1, at); got != 1) {
        fail_transfer("persist: pread deleted byte failed", path_, got, 1);
      }
      // Flags already set stay out of set_, so they are neither counted nor cleared by undo(). For
      // nodes 3, 5 and 9 with 5 already set, set_ becomes 3 and 9 and the count grows by 2.
      if (flag != 0) continue;
      flag = 1;
      if (const ssize_t put = fs::pwrite(file_.get(), &flag, 1, at); put != 1) {
        // A short write moved nothing, but a failed one may have: undo clears it either way.
        set_.push_back(u);
        fail_transfer("persist: pwrite deleted byte failed", path_, put, 1);
      }
      set_.push_back(u);
    }
    // This sync must precede the header write; otherwise the larger count could reach the disk
    // before the flags it counts.
    if (fs::fdatasync(file_.get()) != 0) fail("persist: fdatasync failed", path_);
    // Works on a copy, because undo() needs header_ as it was read.
    IndexFileHeader counted = header_;
    counted.deleted_count += set_.size();
    // Marked before the write, since a short or failed one may already have changed part of the
    // header, which undo() must then restore.
    header_written_ = true;
    if (const ssize_t put = fs::pwrite(file_.get(), &counted, sizeof(counted), 0);
        put != static_cast<ssize_t>(sizeof(counted))) {
      fail_transfer("persist: pwrite header failed", path_, put, sizeof(counted));
    }
    if (fs::fsync(file_.get()) != 0) fail("persist: fsync failed", path_);
  } catch (...) {
    undo();
    throw;
  }
}

void DeletedFlagWrite::undo() noexcept {
  // Also covers a second call, and an object whose file was never opened.
  if (set_.empty() && !header_written_) return;
  const IndexLayout layout(header_);
  const uint8_t clear = 0;
  for (const uint32_t u : set_) {
    fs::pwrite(file_.get(), &clear, 1, static_cast<off_t>(layout.deleted(u)));
  }
  if (header_written_) fs::pwrite(file_.get(), &header_, sizeof(header_), 0);
  fs::fsync(file_.get());
  // Emptying the list makes count() return 0 and keeps a later undo() from touching the file
  // again.
  set_.clear();
  header_written_ = false;
}

// The result counts only flags newly set by this call, so unknown, repeated and already deleted
// ids add nothing. The lock is released when flags goes out of scope on return or on a throw.
uint64_t Index::persist(const std::vector<std::string>& ids, std::vector<std::string>* not_found) {
  DeletedFlagWrite flags(*this, ids, not_found);
  flags.write();
  return flags.count();  // the flags and the count show through the shared mapping
}

}  // namespace ghnsw
