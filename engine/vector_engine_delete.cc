// VectorEngine: deletion by external id, and promotion of the delta when the main is empty.
#include <unordered_set>

#include "engine/file_lock.h"
#include "engine/file_replace.h"
#include "engine/vector_engine.h"

namespace ghnsw_mgr {

DeleteResult VectorEngine::delete_items(const std::vector<std::string>& ids) {
  const FileLock lock(lock_path_);
  reload();
  require_index();
  DeleteResult result;
  std::vector<std::string> not_in_main;
  std::vector<std::string> not_in_delta;
  if (main_) result.count = ghnsw::persist(*main_, main_path_, ids, &not_in_main);
  if (delta_) result.count += ghnsw::persist(*delta_, delta_path_, ids, &not_in_delta);

  if (main_ && delta_) {
    const std::unordered_set<std::string> missing_in_main(not_in_main.begin(), not_in_main.end());
    for (std::string& id : not_in_delta) {
      if (missing_in_main.count(id) != 0) result.not_found.push_back(std::move(id));
    }
  } else {
    result.not_found = main_ ? std::move(not_in_main) : std::move(not_in_delta);
  }

  // A main segment found without a live row (before this call's deletions) gives way to the
  // delta: the delta file becomes the main file.
  if (main_ && main_alive_ == 0 && delta_ && delta_alive_ != 0) {
    atomic_rename(delta_path_, main_path_);
    drop_segment(delta_slot());
    reload();
  }

  // The flag writes changed the files' times: record them, so that this engine does not reload
  // segments merely because of its own deletions. The alive counts are left as loaded.
  main_stamp_ = regular_file_stamp(main_path_);
  delta_stamp_ = regular_file_stamp(delta_path_);
  return result;
}

}  // namespace ghnsw_mgr
