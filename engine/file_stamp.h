// FileStamp: the identity of one version of a file.
//
// A segment file is only ever replaced by renaming a new file over it, and changed in place only
// by deleted-flag writes. The stamp is (device, inode, size, modification time to the
// nanosecond): a renamed-in file has another inode than the one it replaces while that one is
// still open, and a file that reuses a freed inode number almost surely differs in size or time.
// A missing file, or one that is not a regular file, has the absent stamp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace ghnsw_mgr {

struct FileStamp {
  bool present = false;  // a regular file was found
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  bool operator==(const FileStamp&) const = default;
  // Both present and the same inode: the same file, as long as one of them is held open (an
  // inode number is only reused once the file is unlinked and closed everywhere).
  bool same_file(const FileStamp& other) const {
    return present && other.present && dev == other.dev && ino == other.ino;
  }
};

// The stamp of `path` when it names a regular file (one stat), the absent stamp when it names
// something else or nothing; throws std::runtime_error "stat failed: <path>: <strerror>" when
// stat fails for another reason than a missing file.
FileStamp regular_file_stamp(const std::string& path);
// The stamp of the file open at `fd` (one fstat), else the absent stamp.
FileStamp descriptor_stamp(int fd);

}  // namespace ghnsw_mgr
