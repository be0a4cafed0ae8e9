// FileStamp: what tells one version of a segment file from the next.
//
// A segment file is only ever replaced by renaming a new file over it, and changed in place only
// by deleted-flag writes. The whole seconds of the modification time alone miss a replacement
// within the same second, so the stamp also records the device and inode: a renamed-in file is a
// different inode from the one it replaces (which the reader still maps, so the number cannot be
// reused meanwhile). A missing file, or one that is not a regular file, has the absent stamp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace ghnsw_mgr {

struct FileStamp {
  bool present = false;   // a regular file was found
  int64_t mtime_sec = 0;  // whole seconds of st_mtim
  dev_t dev = 0;
  ino_t ino = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` when it names a regular file (one stat), else the absent stamp.
FileStamp regular_file_stamp(const std::string& path);

}  // namespace ghnsw_mgr
