// VectorEngine: construction, segment (re)loading, close, destroy.
#include "engine/vector_engine.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "engine/file_lock.h"
#include "engine/install_marker.h"
#include "index/fs_sync.h"

namespace ghnsw_mgr {

VectorEngine::VectorEngine(std::string index_path, uint64_t dim, float delta_ratio,
                           const ghnsw::Params& params)
    : index_path_(std::move(index_path)),
      main_path_(index_path_ + ".main"),
      delta_path_(index_path_ + ".delta"),
      lock_path_(index_path_ + ".lock"),
      stale_delta_marker_(index_path_ + ".delta.stale"),
      upsert_marker_(index_path_ + ".upsert.pending"),
      dim_(dim),
      params_(params),
      delta_ratio_(delta_ratio) {
  // Written so that a NaN fails too.
  if (!(delta_ratio_ > 0.0f && delta_ratio_ <= 0.5f)) {
    throw std::invalid_argument("delta_ratio must be in range (0, 0.5]");
  }
  adopt_file(main_slot(), regular_file_stamp(main_path_));
  if (main_) {
    dim_ = main_->dim();
  } else if (dim_ == 0) {
    throw std::invalid_argument("dim must be greater than 0");
  }
  adopt_file(delta_slot(), delta_file_stamp(main_stamp_));
  hide_rows_of_pending_upsert();
}

VectorEngine::~VectorEngine() {
  close();
}

void VectorEngine::load_segment(const SegmentSlot& slot) {
  auto index = std::make_unique<ghnsw::Index>(slot.path, params_.ef_search);
  uint64_t alive = 0;
  for (uint64_t v = 0; v < index->n(); ++v) alive += index->is_deleted(v) ? 0 : 1;
  slot.index = std::move(index);
  slot.alive = alive;
}

// Makes the slot match the file whose stamp was just read: loaded from it, or empty when there
// is no regular file. The stamp is read before the load, so a file replaced in between is
// noticed (and loaded again) at the next refresh rather than missed.
//
// A writer may also remove or replace the file between that stat and the load's open (readers
// take no lock): a reader that had to load the main segment first saw the delta it had just
// stat'ed unlinked by a rebuild, and its search failed with "mmap: failed to open index file".
// A load that fails while the file's stamp changed meanwhile is therefore retried with the new
// stamp; a failure on an unchanged file (a damaged file) propagates, and the slot keeps its
// previous index, count and stamp.
void VectorEngine::adopt_file(const SegmentSlot& slot, FileStamp stamp) {
  constexpr int kLoadAttempts = 5;  // each retry needs a writer to win another narrow race
  for (int attempt = 1;; ++attempt) {
    if (!stamp.present) {
      drop_segment(slot);
      return;
    }
    try {
      load_segment(slot);
      slot.stamp = stamp;
      return;
    } catch (const std::runtime_error&) {
      const FileStamp now = &slot.index == &main_ ? regular_file_stamp(main_path_)
                                                  : delta_file_stamp(regular_file_stamp(main_path_));
      if (attempt == kLoadAttempts || now == stamp) throw;
      stamp = now;
    }
  }
}

void VectorEngine::drop_segment(const SegmentSlot& slot) {
  slot.index.reset();
  slot.alive = 0;
  slot.stamp = FileStamp{};
}

// Only writers reload, and they hold the lock, so this is where the second step of a writer that
// died between the two steps of an install is finished.
void VectorEngine::reload() {
  finish_interrupted_install();
  adopt_file(main_slot(), regular_file_stamp(main_path_));
  adopt_file(delta_slot(), regular_file_stamp(delta_path_));
  hide_rows_of_pending_upsert();
}

// A delta that an installed main replaced goes; the rows an installed upsert delta replaced are
// flagged in the main file. Markers that name no installed file go too. Called under the lock.
void VectorEngine::finish_interrupted_install() {
  if (marker_naming(stale_delta_marker_, regular_file_stamp(main_path_))) {
    ::unlink(delta_path_.c_str());
    ghnsw::fsync_parent_dir(delta_path_);
  }
  ::unlink(stale_delta_marker_.c_str());
  const FileStamp main_file = regular_file_stamp(main_path_);
  if (const auto upsert = marker_naming(upsert_marker_, regular_file_stamp(delta_path_));
      upsert && main_file.present) {
    ghnsw::Index main(main_path_, params_.ef_search);
    ghnsw::persist(main, main_path_, upsert->ids, nullptr);
  }
  ::unlink(upsert_marker_.c_str());
}

// The delta file's stamp, or the absent stamp while a new main that replaces it is installed.
FileStamp VectorEngine::delta_file_stamp(const FileStamp& main_now) const {
  const FileStamp delta = regular_file_stamp(delta_path_);
  if (delta.present && marker_naming(stale_delta_marker_, main_now)) return FileStamp{};
  return delta;
}

// Readers see an interrupted upsert as complete: the main rows it replaced are hidden until a
// writer flags them.
void VectorEngine::hide_rows_of_pending_upsert() {
  main_hidden_.clear();
  if (!main_ || !delta_) return;
  const auto upsert = marker_naming(upsert_marker_, delta_stamp_);
  if (!upsert) return;
  main_hidden_.assign(main_->n(), 0);
  for (const std::string& id : upsert->ids) {
    const auto it = main_->ext_to_node().find(id);
    if (it != main_->ext_to_node().end()) main_hidden_[it->second] = 1;
  }
}

void VectorEngine::refresh_if_changed() {
  // Both stamps are read before either load.
  const FileStamp main_now = regular_file_stamp(main_path_);
  const FileStamp delta_now = delta_file_stamp(main_now);
  const bool changed = main_now != main_stamp_ || delta_now != delta_stamp_;
  if (main_now != main_stamp_) adopt_file(main_slot(), main_now);
  if (delta_now != delta_stamp_) adopt_file(delta_slot(), delta_now);
  if (changed) hide_rows_of_pending_upsert();
}

void VectorEngine::require_index() const {
  if (!has_index()) throw std::runtime_error("No index loaded. Build first.");
}

void VectorEngine::close() noexcept {
  drop_segment(main_slot());
  drop_segment(delta_slot());
  writer_.close_file();
  if (!ingest_path_.empty()) {
    ::unlink(ingest_path_.c_str());
    ingest_path_.clear();
  }
  ingest_mode_ = kNoIngest;
}

void VectorEngine::destroy() {
  close();
  const FileLock lock(lock_path_);
  ::unlink(main_path_.c_str());
  ::unlink(delta_path_.c_str());
  ::unlink(stale_delta_marker_.c_str());
  ::unlink(upsert_marker_.c_str());
  ::unlink(lock_path_.c_str());
}

}  // namespace ghnsw_mgr
