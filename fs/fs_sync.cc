/*
 * Turns failed directory syncs and removals into FileErrors; unlink_if_present does not sync, so a
 * caller whose removal must survive a crash calls fsync_parent_dir after it.
 */
#include "fs/fs_sync.h"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

#include "fs/io.h"
#include "fs/unique_fd.h"

namespace ghnsw {

void fsync_parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  // "a/b.bin" gives "a", "b.bin" gives ".", and "/b.bin" gives an empty name.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (dir.empty()) return;
  const UniqueFd fd(fs::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    throw fs::file_error("fsync_parent_dir: open failed", dir, errno);
  }
  if (fs::fsync(fd.get()) != 0) {
    throw fs::file_error("fsync_parent_dir: fsync failed", dir, errno);
  }
}

void unlink_if_present(const std::string& path, const std::string& what) {
  if (fs::unlink(path) != 0 && errno != ENOENT) {
    throw fs::file_error(what, path, errno);
  }
}

}  // namespace ghnsw
