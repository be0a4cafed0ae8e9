#include "fs/fs_sync.h"

#include <fcntl.h>
#include <unistd.h>

namespace ghnsw {

void fsync_parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  // A file directly under "/" gives an empty directory name, whose open fails: nothing is synced.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace ghnsw
