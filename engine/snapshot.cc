#include "engine/snapshot.h"

#include <optional>
#include <stdexcept>

#include "engine/install_marker.h"
#include "fs/background_work.h"

namespace ghnsw_mgr {

namespace {

// Loads start again at most this often when writers keep replacing files; each new start needs
// a writer to have installed a file during the previous one.
constexpr int kLoadAttempts = 50;

uint64_t alive_count(const ghnsw::Index& segment) {
  uint64_t alive = 0;
  for (uint64_t v = 0; v < segment.n(); ++v) alive += segment.is_deleted(v) ? 0 : 1;
  return alive;
}

// A freshly mapped segment, refused unless it has what serving it needs: every search, export
// and delete goes from a node to its external id, and a delete sets flags in the file.
std::shared_ptr<ghnsw::Index> load_served_segment(const std::string& path, int32_t ef_search) {
  auto index = std::make_shared<ghnsw::Index>(path, ef_search);
  if (index->external_ids().size() != index->n()) {
    throw std::runtime_error("segment load: " + path + ": no external-id block");
  }
  if (!index->has_deleted_flags()) {
    throw std::runtime_error("segment load: " + path + ": no deleted-flag block");
  }
  return index;
}

// Fills `out` from the file `path` names now: nothing when there is none, the segment of
// `previous` when it is the file `previous` maps, else a fresh load. False when the load failed
// because the path was changed meanwhile; a load failure on an unchanged file (a damaged file)
// throws.
//
// A segment file changes in place only by its deleted flags and their count, which show through
// the mapping; so the file `previous` maps (the same inode: held open by it, its number cannot
// have been reused) is taken over as it is, with its alive rows counted again (its stamp alone
// cannot tell: a flag written within the file system's timestamp granularity of the file's last
// change leaves the time as it was). Loading it afresh would give the same segment, at the cost
// of reading every id. A file rewritten in place all the same (a backup copied back over it) is
// no longer what was loaded: when its size or its header (but for the deleted count) differs
// from the mapped one's at load, it is loaded afresh rather than read through the old view.
bool load_segment(const std::string& path, int32_t ef_search, const LoadedSegment* previous,
                  LoadedSegment& out) {
  const FileStamp before = regular_file_stamp(path);
  if (!before.present) {
    out = LoadedSegment{};
    return true;
  }
  if (previous != nullptr && previous->index != nullptr && previous->stamp.same_file(before) &&
      previous->index->unchanged_since_load(static_cast<uint64_t>(before.size))) {
    out.index = previous->index;
    out.alive = alive_count(*out.index);
    out.stamp = before;
    return true;
  }
  try {
    auto index = load_served_segment(path, ef_search);
    // The stamp of what was mapped, taken before the flags are counted: a flag written after it
    // changes the file's time, so the segment is loaded again rather than counted short.
    out.stamp = descriptor_stamp(index->mapped_fd());
    out.alive = alive_count(*index);
    out.index = std::move(index);
    return true;
  } catch (const std::runtime_error&) {
    if (regular_file_stamp(path) != before) return false;
    throw;
  }
}

// Whether `path` still names the file of `segment`: the same inode for a loaded one (held open,
// so its number cannot have been reused; flag writes meanwhile are seen through the mapping), the
// same stamp otherwise.
bool still_names(const std::string& path, const LoadedSegment& segment) {
  const FileStamp now = regular_file_stamp(path);
  return segment.index != nullptr ? now.same_file(segment.stamp) : now == segment.stamp;
}

// One byte per node of `segment`, set for the nodes of `ids`.
std::vector<uint8_t> nodes_of(const ghnsw::Index& segment, const std::vector<std::string>& ids) {
  std::vector<uint8_t> hidden(segment.n(), 0);
  for (const std::string& id : ids) {
    const auto it = segment.ext_to_node().find(id);
    if (it != segment.ext_to_node().end()) hidden[it->second] = 1;
  }
  return hidden;
}

}  // namespace

// Markers are not looked at here, only main and delta: by invariant 7 of engine/vector_engine.h,
// every marker change that changes how the files read is followed by a change of one of them.
bool Snapshot::current(const std::string& main_path, const std::string& delta_path) const {
  return regular_file_stamp(main_path) == main.stamp &&
         regular_file_stamp(delta_path) == delta.stamp;
}

const std::shared_ptr<const Snapshot>& empty_snapshot() {
  static const std::shared_ptr<const Snapshot> empty = std::make_shared<const Snapshot>();
  return empty;
}

void require_dim(const ghnsw::Index& segment, const std::string& path, uint64_t dim) {
  if (segment.dim() != dim) {
    throw std::runtime_error("segment dimension mismatch: " + path + " has dim " +
                             std::to_string(segment.dim()) + ", this engine has dim " +
                             std::to_string(dim));
  }
}

const char* metric_name(ghnsw::Metric metric) {
  switch (metric) {
    case ghnsw::Metric::kL2: return "l2";
    case ghnsw::Metric::kIp: return "ip";
  }
  return "?";
}

void require_metric(const ghnsw::Index& segment, const std::string& path, ghnsw::Metric metric) {
  if (segment.codec().metric() != metric) {
    throw std::runtime_error("segment metric mismatch: " + path + " weighs by " +
                             metric_name(segment.codec().metric()) + ", this engine by " +
                             metric_name(metric));
  }
}

std::shared_ptr<const Snapshot> load_snapshot(const CollectionFiles& files, int32_t ef_search,
                                              uint64_t dim, ghnsw::Metric metric,
                                              const Snapshot* previous) {
  const std::string* moving = &files.main;
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    auto snapshot = std::make_shared<Snapshot>();
    Snapshot& s = *snapshot;
    if (regular_file_stamp(files.destroying_marker).present) {
      // A destroy began: the collection is gone, whatever files it left so far.
      s.main.stamp = regular_file_stamp(files.main);
      s.delta.stamp = regular_file_stamp(files.delta);
      return snapshot;
    }
    if (!load_segment(files.main, ef_search, previous ? &previous->main : nullptr, s.main)) {
      moving = &files.main;
      continue;
    }
    const std::optional<InstallMarker> stale = read_install_marker(files.stale_delta_marker);
    if (s.main.index != nullptr && stale && stale->names(s.main.stamp)) {
      s.delta.stamp = regular_file_stamp(files.delta);  // replaced by this main: not loaded
    } else if (!load_segment(files.delta, ef_search, previous ? &previous->delta : nullptr,
                             s.delta)) {
      moving = &files.delta;
      continue;
    }
    const std::optional<InstallMarker> upsert = read_install_marker(files.upsert_marker);
    const std::optional<InstallMarker> held = read_install_marker(files.held_delta_marker);
    if (!still_names(files.main, s.main)) {
      moving = &files.main;
      continue;
    }
    if (!still_names(files.delta, s.delta)) {
      moving = &files.delta;
      continue;
    }
    if (read_install_marker(files.stale_delta_marker) != stale) {
      moving = &files.stale_delta_marker;
      continue;
    }
    if (read_install_marker(files.upsert_marker) != upsert) {
      moving = &files.upsert_marker;
      continue;
    }
    if (read_install_marker(files.held_delta_marker) != held) {
      moving = &files.held_delta_marker;
      continue;
    }

    if (s.main.index != nullptr) {
      if (dim == 0) dim = s.main.index->dim();
      require_dim(*s.main.index, files.main, dim);
    }
    if (s.delta.index != nullptr && dim != 0) require_dim(*s.delta.index, files.delta, dim);
    if (s.main.index != nullptr) require_metric(*s.main.index, files.main, metric);
    if (s.delta.index != nullptr) require_metric(*s.delta.index, files.delta, metric);
    if (s.main.index != nullptr && s.delta.index != nullptr) {
      if (upsert && upsert->names(s.delta.stamp)) {
        s.main_hidden = nodes_of(*s.main.index, upsert->ids);
      }
      if (held && held->names(s.main.stamp)) s.delta_hidden = nodes_of(*s.delta.index, held->ids);
    }
    return snapshot;
  }
  throw std::runtime_error("segment reload: " + *moving + " changed during each of " +
                           std::to_string(kLoadAttempts) + " loads");
}

void release_off_thread(std::shared_ptr<const Snapshot> snapshot) noexcept {
  if (snapshot != nullptr && snapshot.use_count() == 1) {
    ghnsw::fs::run_detached([snapshot = std::move(snapshot)]() mutable { snapshot.reset(); });
  }
}

}  // namespace ghnsw_mgr
