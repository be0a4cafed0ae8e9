// VectorEngine: deletion by external id, and promotion of the delta when the main is empty.
#include <memory>
#include <unordered_set>

#include "engine/file_lock.h"
#include "engine/file_replace.h"
#include "engine/vector_engine.h"

namespace ghnsw_mgr {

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
  if (main) result.count = main->persist(ids, &not_in_main);
  if (delta) result.count += delta->persist(ids, &not_in_delta);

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
  if (main && s.main.alive == 0 && delta && s.delta.alive != 0) {
    atomic_rename(delta_path_, main_path_);
    now = reload();
  }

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
