// Making names durable: the directory sync after a file is created, renamed or removed, and the
// removal of a file whose absence matters.
#pragma once

#include <string>

namespace ghnsw {

// fsync()s the directory part of `path` (before its last '/', "." when there is none). A file
// directly under "/" gives an empty directory name: nothing is synced. Throws std::runtime_error
// "fsync_parent_dir: open failed: <dir>: <strerror>" (or "fsync failed") otherwise: a name
// whose directory was not synced may not survive a crash.
void fsync_parent_dir(const std::string& path);

// Unlinks `path`; a file that is already gone is no error. Any other failure throws
// std::runtime_error "<what>: <path>: <strerror>".
void unlink_if_present(const std::string& path, const std::string& what);

}  // namespace ghnsw
