// VectorEngine::compact: a new main from a snapshot, built while other writers go on, installed
// with what they wrote meanwhile (engine/vector_engine.h, invariant 11; engine/carry_over.h).
#include <algorithm>
#include <memory>

#include "engine/file_lock.h"
#include "engine/file_replace.h"
#include "engine/ingest_writer.h"
#include "engine/install_marker.h"
#include "engine/vector_engine.h"
#include "fs/background_work.h"
#include "fs/fs_sync.h"
#include "fs/io.h"

namespace ghnsw_mgr {

namespace {

// Appends the rows of `nodes` of `segment` to `out`, a few thousand at a time.
void append_nodes(const ghnsw::Index& segment, const std::vector<uint32_t>& nodes,
                  VectorIngestWriter& out) {
  constexpr uint64_t kChunk = 4096;
  const uint64_t dim = segment.dim();
  std::vector<float> rows;
  std::vector<std::string> ids;
  for (uint64_t at = 0; at < nodes.size(); at += kChunk) {
    const uint64_t count = std::min<uint64_t>(kChunk, nodes.size() - at);
    rows.resize(count * dim);
    ids.clear();
    for (uint64_t i = 0; i < count; ++i) {
      segment.decode_row(nodes[at + i], rows.data() + i * dim);
      ids.push_back(segment.external_ids()[nodes[at + i]]);
    }
    out.append_rows(ids, rows.data());
  }
}

}  // namespace

bool VectorEngine::compact(const InstallGuard& install_guard) {
  const FileLock one_compaction(compact_lock_path_);
  // The lock file goes while it is still held (a waiter then opens the path again, see FileLock),
  // so that a compaction that ended leaves no file behind.
  const struct RemoveLockFile {
    const std::string& path;
    ~RemoveLockFile() { ghnsw::fs::unlink(path); }
  } remove_lock_file{compact_lock_path_};
  std::shared_ptr<const Snapshot> s0;
  NewestRows rows;
  {
    const FileLock lock(lock_path_);
    s0 = reload();
    rows = newest_rows(*s0);
  }
  // S0's segments stay mapped (s0 holds them) whatever writers rename meanwhile. A collection
  // without a main (only after it was removed from outside) is left to rebuild_compact: the
  // install below needs the main it read still in place.
  if (!s0->main.index || (rows.main.empty() && rows.delta.empty())) return false;
  ScratchFiles scratch;
  CompactionBuild build;
  // The build is the service's background work: below the priority of its searches and writes.
  ghnsw::fs::run_in_background([&] { build = build_compacted(*s0, rows, scratch); },
                               kCompactionNice);
  const std::shared_ptr<void> guard = install_guard ? install_guard() : nullptr;
  const FileLock lock(lock_path_);
  return install_compacted(*s0, rows, build, scratch);
}

// The new main over `rows` of `s0`, in their order; a main that keeps every row leads the input
// as it is and its graph is continued when it can be, as in rebuild_main.
VectorEngine::CompactionBuild VectorEngine::build_compacted(const Snapshot& s0,
                                                            const NewestRows& rows,
                                                            ScratchFiles& scratch) {
  const ghnsw::Index* const main = s0.main.index.get();
  const ghnsw::Index* const grown =
      main && rows.main.size() == main->n() ? continuable(s0.main, params_, rows.delta.size())
                                            : nullptr;
  const std::string src = scratch.add(temp_name(index_path_, ".compact.tmp"));
  std::vector<std::string> ids;
  {
    VectorIngestWriter writer;
    writer.open(src, dim_);
    if (grown) {
      ids = main->external_ids();
    } else if (main) {
      append_nodes(*main, rows.main, writer);
    }
    if (s0.delta.index) append_nodes(*s0.delta.index, rows.delta, writer);
    writer.seal();
    ids.insert(ids.end(), writer.ids().begin(), writer.ids().end());
  }
  CompactionBuild build{scratch.add(temp_name(main_path_, ".new")), nullptr};
  build_segment_file(src, ids, dim_, params_, build.path, build_options_, grown);
  scratch.remove(src);
  build.index = std::make_shared<ghnsw::Index>(build.path, params_.ef_search);
  return build;
}

// Under the lock. The new main is flagged where writers changed rows since s0, then installed:
// with install_main when it holds every alive delta row; else beside the delta, behind the marker
// H that hides the delta rows it holds until they are flagged (invariant 10).
bool VectorEngine::install_compacted(const Snapshot& s0, const NewestRows& rows,
                                     const CompactionBuild& build, ScratchFiles& scratch) {
  const std::shared_ptr<const Snapshot> s1 = reload();
  if (!s1->main.index || !s1->main.stamp.same_file(s0.main.stamp)) {
    return false;  // replaced (or removed) meanwhile: what is there now is newer
  }
  const CarryOver carried = carry_over(s0, rows, *s1, *build.index);
  if (!carried.possible) return false;
  if (!carried.flag_in_main.empty()) build.index->persist(carried.flag_in_main, nullptr);
  // No reload here, unlike the other installs: loading the new main (every id) would lengthen
  // the time the lock is held, and this engine's next call loads it anyway, its stamps changed.
  const std::vector<std::string>& held = carried.held_in_delta;
  if (!s1->delta.index || held.size() == s1->delta.alive) {
    place_main(build.path, scratch);
    return true;
  }
  if (!held.empty()) write_install_marker(scratch.add(held_delta_marker_), build.path, held);
  rename_file(build.path, main_path_);
  scratch.keep(build.path);
  scratch.keep(held_delta_marker_);
  ghnsw::fsync_parent_dir(main_path_);
  if (!held.empty()) {
    s1->delta.index->persist(held, nullptr);
    ghnsw::fs::unlink(held_delta_marker_);
  }
  return true;
}

}  // namespace ghnsw_mgr
