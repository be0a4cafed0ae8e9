/*
 * Names temporary files and moves finished ones into place; rename_file() does the rename for
 * atomic_rename() too, so its message says atomic_rename either way.
 */
#include "engine/file_replace.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "fs/fs_sync.h"
#include "fs/io.h"

namespace ghnsw_mgr {

std::string temp_name(const std::string& base, const std::string& suffix) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return base + suffix + "." + std::to_string(::getpid()) + "." + std::to_string(nanos);
}

std::string beside(const std::string& path, const std::string& name) {
  // For path "/data/a" the last '/' is at 5, so the first 6 characters, "/data/", are kept.
  return path.substr(0, path.rfind('/') + 1) + name;  // npos + 1 is 0: no directory part
}

void atomic_rename(const std::string& from, const std::string& to) {
  rename_file(from, to);
  // Comes after the rename because the new directory entry is what must reach the disk.
  ghnsw::fsync_parent_dir(to);
}

void rename_file(const std::string& from, const std::string& to) {
  if (ghnsw::fs::rename(from, to) != 0) {
    // Saved first, as building the message may change errno.
    const int e = errno;
    throw ghnsw::fs::FileError("atomic_rename failed: " + from + " -> " + to + " (errno " +
                                   std::to_string(e) + ": " + std::strerror(e) + ")",
                               to, e);
  }
}

}  // namespace ghnsw_mgr
