// VectorEngine: construction, snapshots and reload, close, destroy.
#include "engine/vector_engine.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/file_lock.h"
#include "engine/file_replace.h"
#include "engine/install_marker.h"
#include "fs/fs_sync.h"
#include "fs/io.h"
#include "fs/unique_fd.h"

namespace ghnsw_mgr {

namespace fs = ghnsw::fs;

VectorEngine::VectorEngine(std::string index_path, uint64_t dim, float delta_ratio,
                           const ghnsw::Params& params, ghnsw::RowKind rows)
    : index_path_(std::move(index_path)),
      main_path_(index_path_ + ".main"),
      delta_path_(index_path_ + ".delta"),
      lock_path_(index_path_ + ".lock"),
      stale_delta_marker_(index_path_ + ".delta.stale"),
      upsert_marker_(index_path_ + ".upsert.pending"),
      held_delta_marker_(index_path_ + ".delta.held"),
      destroying_marker_(index_path_ + ".destroying"),
      compact_lock_path_(index_path_ + ".compact.lock"),
      dim_(dim),
      params_(params),
      delta_ratio_(delta_ratio),
      snapshot_(empty_snapshot()) {
  build_options_.spill_base = beside(index_path_, kSpillBase);
  build_options_.rows = rows;
  // Written so that a NaN fails too.
  if (!(delta_ratio_ > 0.0f && delta_ratio_ <= 0.5f)) {
    throw std::invalid_argument("delta_ratio must be in range (0, 0.5]");
  }
  // The main file's dimension wins over the argument.
  std::shared_ptr<const Snapshot> snapshot =
      load_snapshot(files(), params_.ef_search, 0, rows.metric, nullptr);
  if (snapshot->main.index != nullptr) {
    dim_ = snapshot->main.index->dim();
  } else if (dim_ == 0) {
    throw std::invalid_argument("dim must be greater than 0");
  } else if (snapshot->delta.index != nullptr) {
    require_dim(*snapshot->delta.index, delta_path_, dim_);
  }
  publish(std::move(snapshot));
}

VectorEngine::~VectorEngine() {
  close();
}

std::shared_ptr<const Snapshot> VectorEngine::published() const {
  const std::lock_guard<std::mutex> guard(snapshot_mutex_);
  return snapshot_;
}

std::shared_ptr<const Snapshot> VectorEngine::exchange_published(
    std::shared_ptr<const Snapshot> snapshot) {
  const std::lock_guard<std::mutex> guard(snapshot_mutex_);
  snapshot_.swap(snapshot);
  return snapshot;
}

void VectorEngine::publish(std::shared_ptr<const Snapshot> snapshot) {
  release_off_thread(exchange_published(std::move(snapshot)));
}

std::shared_ptr<const Snapshot> VectorEngine::current_snapshot() {
  std::shared_ptr<const Snapshot> snapshot = published();
  if (snapshot->current(main_path_, delta_path_)) return snapshot;
  const std::lock_guard<std::mutex> one_refresh(refresh_mutex_);
  snapshot = published();
  if (snapshot->current(main_path_, delta_path_)) return snapshot;  // another thread refreshed
  snapshot = load_snapshot(files(), params_.ef_search, dim_, build_options_.rows.metric,
                           snapshot.get());
  publish(snapshot);
  return snapshot;
}

// Only writers reload, and they hold the lock, so this is where the second step of a writer that
// died between the two steps of an install is finished.
std::shared_ptr<const Snapshot> VectorEngine::reload() {
  finish_interrupted_install();
  const std::shared_ptr<const Snapshot> previous = published();
  std::shared_ptr<const Snapshot> snapshot =
      load_snapshot(files(), params_.ef_search, dim_, build_options_.rows.metric, previous.get());
  publish(snapshot);
  return snapshot;
}

// Finishes the second step a marker records (invariants 4 to 6 and 10: a begun destroy, the delta
// an installed main replaced, the main rows an installed upsert delta replaced, the delta rows an
// installed compacted main holds) and removes markers that name no installed file. Called under
// the lock.
void VectorEngine::finish_interrupted_install() {
  if (regular_file_stamp(destroying_marker_).present) {
    remove_collection_files();
    return;
  }
  if (marker_naming(stale_delta_marker_, regular_file_stamp(main_path_))) {
    remove_stale_delta();
  } else {
    fs::unlink(stale_delta_marker_);
  }
  const FileStamp main_file = regular_file_stamp(main_path_);
  if (const auto upsert = marker_naming(upsert_marker_, regular_file_stamp(delta_path_));
      upsert && main_file.present) {
    ghnsw::Index main(main_path_, params_.ef_search);
    main.persist(upsert->ids, nullptr);
  }
  fs::unlink(upsert_marker_);
  if (const auto held = marker_naming(held_delta_marker_, regular_file_stamp(main_path_));
      held && regular_file_stamp(delta_path_).present) {
    ghnsw::Index delta(delta_path_, params_.ef_search);
    delta.persist(held->ids, nullptr);
  }
  fs::unlink(held_delta_marker_);
}

// The delta that an installed main replaced goes for good before the marker that hides it; a
// failure throws with the marker still in place.
void VectorEngine::remove_stale_delta() {
  ghnsw::unlink_if_present(delta_path_, "install: cannot remove the replaced delta");
  ghnsw::fsync_parent_dir(delta_path_);
  fs::unlink(stale_delta_marker_);
}

// The second half of a destroy, after its marker is durable (invariant 6). A failure throws with
// the destroy marker in place, so that the collection stays gone and the next writer finishes.
void VectorEngine::remove_collection_files() {
  for (const std::string* path :
       {&main_path_, &delta_path_, &stale_delta_marker_, &upsert_marker_, &held_delta_marker_}) {
    ghnsw::unlink_if_present(*path, "destroy: cannot remove");
  }
  ghnsw::fsync_parent_dir(main_path_);
  ghnsw::unlink_if_present(destroying_marker_, "destroy: cannot remove");
  ghnsw::fsync_parent_dir(main_path_);
}

void VectorEngine::require_index(const Snapshot& snapshot) {
  if (snapshot.empty()) throw std::runtime_error("No index loaded. Build first.");
}

void VectorEngine::close() noexcept {
  exchange_published(empty_snapshot());  // released here: a closed engine holds no file
  end_ingest();
}

void VectorEngine::end_ingest() noexcept {
  writer_.discard();
  ingest_mode_ = IngestMode::kNone;
}

void VectorEngine::destroy() {
  close();
  const FileLock lock(lock_path_);
  {
    const ghnsw::UniqueFd marker(
        fs::open(destroying_marker_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!marker.valid() || fs::fsync(marker.get()) != 0) {
      const int e = errno;
      // Readers take any marker for a destroy begun: one that may not be on disk must go.
      if (marker.valid()) fs::unlink(destroying_marker_);
      throw fs::FileError("destroy: cannot write " + destroying_marker_ + ": " + std::strerror(e),
                          destroying_marker_, e);
    }
  }
  ghnsw::fsync_parent_dir(destroying_marker_);
  remove_collection_files();
  fs::unlink(compact_lock_path_);  // a compaction holding it finds the main gone and abandons
  fs::unlink(lock_path_);
}

}  // namespace ghnsw_mgr
