// VectorEngine: deletion by external id, and promotion of the delta when the main is empty.
#include <memory>
#include <optional>
#include <unordered_set>

#include "engine/file_lock.h"
#include "engine/file_replace.h"
#include "engine/vector_engine.h"
#include "index/deleted_flags.h"

namespace ghnsw_mgr {

// All or nothing: both segment files are opened, locked and checked before the first flag is
// set, and a step that fails afterwards (a flag write, a sync, the promotion) clears the flags
// this call set in both files before it throws. So a delete that raises leaves every row alive,
// and its retry finds and counts every row again.
DeleteResult VectorEngine::delete_items(const std::vector<std::string>& ids) {
  const FileLock lock(lock_path_);
  const std::shared_ptr<const Snapshot> loaded = reload();
  const Snapshot& s = *loaded;
  require_index(s);
  ghnsw::Index* const main = s.main.index.get();
  ghnsw::Index* const delta = s.delta.index.get();
  DeleteResult result;
  std::vector<std::string> not_in_main;
  std::vector<std::string> not_in_delta;
  std::optional<ghnsw::DeletedFlagWrite> main_flags;
  std::optional<ghnsw::DeletedFlagWrite> delta_flags;
  if (main) main_flags.emplace(*main, ids, &not_in_main);
  if (delta) delta_flags.emplace(*delta, ids, &not_in_delta);

  if (main && delta) {
    const std::unordered_set<std::string> missing_in_main(not_in_main.begin(), not_in_main.end());
    for (std::string& id : not_in_delta) {
      if (missing_in_main.count(id) != 0) result.not_found.push_back(std::move(id));
    }
  } else {
    result.not_found = main ? std::move(not_in_main) : std::move(not_in_delta);
  }

  // A main segment found without a live row (before this call's deletions) gives way to the
  // delta: the delta file becomes the main file.
  std::shared_ptr<const Snapshot> now = loaded;
  try {
    for (std::optional<ghnsw::DeletedFlagWrite>* flags : {&main_flags, &delta_flags}) {
      if (*flags) (*flags)->write();
    }
    if (main && s.main.alive == 0 && delta && s.delta.alive != 0) {
      atomic_rename(delta_path_, main_path_);
      now = reload();
    }
  } catch (...) {
    // Through the descriptors the writes hold: after a promotion, the files they were opened on.
    for (std::optional<ghnsw::DeletedFlagWrite>* flags : {&delta_flags, &main_flags}) {
      if (*flags) (*flags)->undo();
    }
    throw;
  }
  result.count = (main_flags ? main_flags->count() : 0) + (delta_flags ? delta_flags->count() : 0);

  // The flag writes changed the files' times: record them, so that this engine does not reload
  // segments merely because of its own deletions. The alive counts are left as loaded.
  auto restamped = std::make_shared<Snapshot>(*now);
  for (LoadedSegment* segment : {&restamped->main, &restamped->delta}) {
    if (segment->index) segment->stamp = descriptor_stamp(segment->index->mapped_fd());
  }
  publish(std::move(restamped));
  return result;
}

}  // namespace ghnsw_mgr
