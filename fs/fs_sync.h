// Directory sync after creating or renaming a file, so that the new name survives a crash.
#pragma once

#include <string>

namespace ghnsw {

// fsync()s the directory part of `path` (before its last '/', "." when there is none).
// Never fails: every error is ignored.
void fsync_parent_dir(const std::string& path);

}  // namespace ghnsw
