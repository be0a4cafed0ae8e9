// The stale-delta marker: what makes installing a new main segment one step for every reader.
//
// A new main segment ("build", a full rebuild, rebuild_compact, build_from_file) replaces the
// delta's rows too, yet renaming it into place and unlinking the delta are two steps. A writer
// killed between them would leave the new main beside a delta whose rows it already holds (or,
// after "build", rows that no longer belong to the collection at all). So before the rename the
// writer records the inode of the new main file in the marker `<index_path>.delta.stale`. While
// the marker names the inode that the main file now has, the delta file is stale: no engine loads
// it, and the next writer (holding the lock) unlinks it. A marker that names another inode was
// left by a writer that died before its rename, and means nothing.
//
// Functions may be called from any thread; mark_delta_stale throws std::runtime_error.
#pragma once

#include <string>

#include "engine/file_stamp.h"

namespace ghnsw_mgr {

// Writes the marker naming the inode of `new_main` (complete and synced before it appears).
void mark_delta_stale(const std::string& marker_path, const std::string& new_main);

// Whether the marker names the file that `main` is the stamp of. A missing or unreadable marker
// says no.
bool delta_is_stale(const std::string& marker_path, const FileStamp& main);

}  // namespace ghnsw_mgr
