// Install markers: commit records that make a change spanning two files one step for readers and
// for a writer killed half-way.
//
// A marker names a file that is about to be renamed into place by its full FileStamp (a rename
// keeps device, inode, size and time; the file is not written after the marker is), and may carry
// a list of external ids. It is written completely and durably before that
// rename, and removed once the writer has made the second file agree. So:
//   - marker absent, or naming a file that is not in place: the change did not happen (or is
//     complete); the marker means nothing and the next writer removes it;
//   - marker naming the file now in place: the rename happened and the second step may not have;
//     every engine reads the collection as if it had, and the next writer (holding the lock)
//     finishes it.
// Which markers the engine writes, and how each is read and finished: engine/vector_engine.h,
// invariants 3 to 5.
//
// Functions may be called from any thread. write_install_marker throws std::runtime_error.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/file_stamp.h"

namespace ghnsw_mgr {

struct InstallMarker {
  FileStamp file;                // the file the writer renamed (or was about to)
  std::vector<std::string> ids;  // external ids the change applies to, if any

  bool names(const FileStamp& installed) const;
  bool operator==(const InstallMarker&) const = default;
};

// Writes the marker for `file_to_install` (complete and synced before it appears at its name).
void write_install_marker(const std::string& marker_path, const std::string& file_to_install,
                          const std::vector<std::string>& ids);

// The marker at `marker_path`; nothing when it is missing or does not parse (a torn marker is
// none). A marker that cannot be opened or read for another reason throws std::runtime_error
// "install marker: open failed: <path>: <strerror>" (or "read failed"): taken for a missing
// one, it would let the file it hides be seen.
std::optional<InstallMarker> read_install_marker(const std::string& marker_path);

// The marker at `marker_path` when it names the file whose stamp is `installed`; nothing when
// the marker is missing, does not parse or names another file (and throws as read_install_marker).
std::optional<InstallMarker> marker_naming(const std::string& marker_path,
                                           const FileStamp& installed);

}  // namespace ghnsw_mgr
