// VectorEngine: finalize and the two segment rebuilds it shares with maintenance (the delta
// merge and the full rebuild of the main segment).
#include <memory>
#include <stdexcept>

#include "engine/build_record.h"
#include "engine/file_lock.h"
#include "engine/file_replace.h"
#include "engine/segment_build.h"
#include "engine/install_marker.h"
#include "engine/vector_engine.h"
#include "fs/fs_sync.h"
#include "fs/io.h"
#include "index/vector_files.h"

namespace ghnsw_mgr {

namespace fs = ghnsw::fs;

namespace {

// Runs `action` when the scope ends, however it ends.
template <typename Action>
class AtScopeExit {
 public:
  explicit AtScopeExit(Action action) : action_(action) {}
  ~AtScopeExit() { action_(); }
  AtScopeExit(const AtScopeExit&) = delete;
  AtScopeExit& operator=(const AtScopeExit&) = delete;

 private:
  Action action_;
};

// Number of alive nodes of `segment` that hold one of `ids`.
uint64_t alive_nodes_holding(const ghnsw::Index& segment, const IdSet& ids) {
  uint64_t count = 0;
  for (const std::string& id : ids) {
    const auto it = segment.ext_to_node().find(id);
    if (it != segment.ext_to_node().end() && !segment.is_deleted(it->second)) ++count;
  }
  return count;
}

void append_ids(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

void VectorEngine::finalize(ghnsw::Params params, bool optimize) {
  if (ingest_mode_ == IngestMode::kNone) throw std::runtime_error("finalize: no pending ingest");
  if (!writer_.is_open()) throw std::runtime_error("finalize: writer not initialized");
  // From here on the ingest is consumed: its file is removed and its state cleared however the
  // call ends (a failed finalize discards the ingest; nothing could finalize it later).
  const AtScopeExit end_when_done([this] { end_ingest(); });
  writer_.seal();
  if (params.M < 1) params = params_;

  const FileLock lock(lock_path_);
  const HeldSnapshot loaded(reload());
  switch (ingest_mode_) {
    case IngestMode::kBuild:
      finalize_build(params);
      break;
    case IngestMode::kInsert:
      finalize_insert(*loaded, params, optimize);
      break;
    case IngestMode::kUpsert:
      finalize_upsert(*loaded, params, optimize);
      break;
    case IngestMode::kNone:
      break;
  }
}

// "build": the ingested rows alone become the collection.
void VectorEngine::finalize_build(const ghnsw::Params& params) {
  ScratchFiles scratch;
  const std::string new_main = scratch.add(main_path_ + ".new");
  build_segment_file(writer_.path(), writer_.ids(), dim_, params, new_main, build_options_);
  install_main(new_main, scratch);
}

void VectorEngine::finalize_insert(const Snapshot& s, const ghnsw::Params& params,
                                   bool optimize) {
  require_index(s);
  if (auto_merge_ && optimize && s.main.alive > 0 &&
      delta_too_large(writer_.count(), s.main.alive, s.delta.alive)) {
    rebuild_full(s, params, true, {});
  } else {
    merge_into_delta(s, params, {});
  }
}

// "upsert": the ingested ids replace their current rows. Nothing is flagged before the segment
// holding the new rows is saved: the path is chosen from the counts the deletions would leave,
// and the replaced rows are left out of the rebuilt segment's input instead. A failure therefore
// leaves the old rows alive.
void VectorEngine::finalize_upsert(const Snapshot& s, const ghnsw::Params& params,
                                   bool optimize) {
  require_index(s);
  const IdSet replaced(writer_.ids().begin(), writer_.ids().end());
  const uint64_t removed = s.main.index ? alive_nodes_holding(*s.main.index, replaced) : 0;
  const uint64_t main_left = s.main.alive - removed;
  const uint64_t delta_left =
      s.delta.alive - (s.delta.index ? alive_nodes_holding(*s.delta.index, replaced) : 0);
  if (auto_merge_ && (main_left == 0 || main_left == removed ||
                      (optimize && delta_too_large(writer_.count(), main_left, delta_left)))) {
    rebuild_full(s, params, true, replaced);
  } else {
    merge_into_delta(s, params, replaced);
  }
}

// The delta is too large when it would hold more rows than delta_ratio of the main segment's
// alive rows (computed in single precision and truncated, as the threshold always has been).
bool VectorEngine::delta_too_large(uint64_t n_new, uint64_t main_alive,
                                   uint64_t delta_alive) const {
  const auto threshold = static_cast<uint64_t>(static_cast<float>(main_alive) * delta_ratio_);
  return threshold < n_new + delta_alive;
}

// Rebuilds the delta from its alive rows (less `replaced`) followed by the ingested rows. Rows
// of `replaced` in the main segment are flagged once the new delta is in place; the upsert
// marker, written before the rename, hides them until then.
void VectorEngine::merge_into_delta(const Snapshot& s, const ghnsw::Params& params,
                                    const IdSet& replaced) {
  ghnsw::Index* const main = s.main.index.get();
  const ghnsw::Index* const delta = s.delta.index.get();
  ScratchFiles scratch;
  std::string src = writer_.path();
  std::vector<std::string> ids;
  const uint64_t delta_kept = delta ? s.delta.alive - alive_nodes_holding(*delta, replaced) : 0;
  // A delta whose graph can be continued leads the input as it is: its rows are read from its
  // mapping (flagged ones too, which stay flagged), and only the new rows are linked.
  const ghnsw::Index* const grown =
      delta && delta_kept > 0 && growable(*delta, delta_kept)
          ? continuable(s.delta, params, writer_.count())
          : nullptr;
  if (grown) {
    ids = delta->external_ids();
    append_ids(ids, writer_.ids());
  } else if (delta_kept > 0) {
    src = scratch.add(temp_name(delta_path_, ".combined.tmp"));
    ids = export_segment_rows(*delta, src, replaced);
    ghnsw::append_vectors_to_file(src, writer_.path());
    append_ids(ids, writer_.ids());
  } else {
    ids = writer_.ids();  // the ingest file itself is the build input: no copy
  }
  const std::string new_delta = scratch.add(temp_name(delta_path_, ".new"));
  build_segment_file(src, ids, dim_, params, new_delta, build_options_, grown);
  // An upsert's new rows and the flags of the main rows they replace land in two files; the
  // marker makes the rename of the new delta the one step that does both (invariant 5).
  const std::vector<std::string> flag_in_main(replaced.begin(), replaced.end());
  const bool replaces_main_rows = main && !flag_in_main.empty();
  if (replaces_main_rows) {
    write_install_marker(scratch.add(upsert_marker_), new_delta, flag_in_main);
  }
  if (delta) scratch.remove(src);
  rename_file(new_delta, delta_path_);
  scratch.keep(new_delta);
  scratch.keep(upsert_marker_);
  ghnsw::fsync_parent_dir(delta_path_);
  if (replaces_main_rows) {
    main->persist(flag_in_main, nullptr);
    fs::unlink(upsert_marker_);
  }
  reload();
}

void VectorEngine::rebuild_full(const Snapshot& s, const ghnsw::Params& params,
                                bool include_pending, const IdSet& replaced) {
  rebuild_main(s, params, {".merged.tmp", ".export.tmp"}, include_pending, replaced);
}

// A new main segment from the main's alive rows, then the delta's, then (when asked) the pending
// ingest rows, each in their order, less the rows of `replaced`; the delta is removed after.
//
// An id may be alive in more than one of these (an "insert" of an id that the main segment holds
// adds a second row in the delta), and the new main keeps one row per id: the newest, pending
// over delta over main. The delta is therefore exported first, so that the main's export can
// leave out every id the delta still holds.
void VectorEngine::rebuild_main(const Snapshot& s, const ghnsw::Params& params,
                                const RebuildFileNames& names, bool include_pending,
                                const IdSet& replaced) {
  const ghnsw::Index* const main = s.main.index.get();
  const ghnsw::Index* const delta = s.delta.index.get();
  const bool with_pending = include_pending && writer_.count() > 0 &&
                            regular_file_stamp(writer_.path()).present;
  IdSet newer = replaced;  // ids whose row to keep comes later in the input
  if (with_pending) newer.insert(writer_.ids().begin(), writer_.ids().end());
  ScratchFiles scratch;
  std::string delta_src;
  std::vector<std::string> delta_ids;
  if (delta) {
    delta_src = scratch.add(temp_name(index_path_, names.delta_rows));
    delta_ids = export_segment_rows(*delta, delta_src, newer);
    newer.insert(delta_ids.begin(), delta_ids.end());
  }
  // A main that keeps every row, with a graph of these params, leads the input as it is: its rows
  // are read from its mapping (no export), and its graph is continued.
  const ghnsw::Index* const grown =
      main && s.main_hidden.empty() && s.main.alive == main->n() &&
              alive_nodes_holding(*main, newer) == 0
          ? continuable(s.main, params, delta_ids.size() + (with_pending ? writer_.count() : 0))
          : nullptr;
  std::string src = delta_src;
  std::vector<std::string> ids;
  if (grown) {
    ids = main->external_ids();
  } else if (main) {
    src = scratch.add(temp_name(index_path_, names.rows));
    ids = export_segment_rows(*main, src, newer);
    if (delta) {
      ghnsw::append_vectors_to_file(src, delta_src);
      scratch.remove(delta_src);
    }
  }
  append_ids(ids, delta_ids);
  if (with_pending) {
    if (src.empty()) {
      src = writer_.path();  // the pending rows alone follow the main's: no copy
    } else {
      ghnsw::append_vectors_to_file(src, writer_.path());
    }
    append_ids(ids, writer_.ids());
  }
  const std::string new_main = scratch.add(temp_name(main_path_, ".new"));
  build_segment_file(src, ids, dim_, params, new_main, build_options_, grown);
  if (!src.empty() && src != writer_.path()) scratch.remove(src);
  install_main(new_main, scratch);
}

// Moves a saved main segment into place and drops the delta, whose rows it replaces. The marker
// makes the two steps one for every reader and for a writer killed between them (invariant 4).
//
// Until the old delta is unlinked for good the marker must stay: a failure on the way leaves it
// (the next writer finishes the install), and only a rename that did not happen removes it.
void VectorEngine::install_main(const std::string& new_main, ScratchFiles& scratch) {
  place_main(new_main, scratch);
  reload();
}

void VectorEngine::place_main(const std::string& new_main, ScratchFiles& scratch) {
  const bool had_delta = regular_file_stamp(delta_path_).present;
  if (had_delta) write_install_marker(scratch.add(stale_delta_marker_), new_main, {});
  rename_file(new_main, main_path_);
  scratch.keep(new_main);
  scratch.keep(stale_delta_marker_);
  ghnsw::fsync_parent_dir(main_path_);
  if (had_delta) remove_stale_delta();
}

const ghnsw::Index* VectorEngine::continuable(const LoadedSegment& segment,
                                              const ghnsw::Params& params,
                                              uint64_t new_rows) const {
  if (!segment.index || segment.index->codec().kind() != build_options_.rows ||
      !recorded_build(*segment.index, params)) {
    return nullptr;
  }
  // A continued graph links its new rows on one job: on several jobs that pays only while they
  // are fewer than the rows it continues.
  if (build_options_.n_jobs > 1 && new_rows > segment.index->n()) return nullptr;
  return segment.index.get();
}

// The delta may lead the build of itself and the pending rows when it holds no id of theirs,
// alive or flagged (a segment holds an id once), and at least half its rows are alive: past
// that, rebuilding from its alive rows costs less than every search walking through its dead.
bool VectorEngine::growable(const ghnsw::Index& delta, uint64_t kept) const {
  if (2 * kept < delta.n()) return false;
  for (const std::string& id : writer_.ids()) {
    if (delta.ext_to_node().contains(id)) return false;
  }
  return true;
}

}  // namespace ghnsw_mgr
